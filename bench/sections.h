#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "bench/results.h"

// The parts of `make bench`, run in this order by the benchmark program.
// Each adds its rows to `results`; a new part is one more function here and
// one more line in the program's list.
void StoreSection(Results& results);        // SaveDoorEvent against raw SQLite, syncs per event
void ConcurrencySection(Results& results);  // several devices saving into one file
void DecodeSection(Results& results);       // process per record against the record's time on the line
void MemorySection(Results& results, const std::string& self);  // peak RSS, in child processes of `self`
void CacheSection(Results& results);                            // idle cache writes per minute
void RetentionSection(Results& results);                        // saves while retention deletes old rows
void ClockSection(Results& results);  // a readout with a wrong clock against one with right clocks

// The middle value of `v` (the upper of the two middle ones), 0 when empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The child side of MemorySection: `kind` "doors" or "connections", `count`
// of them; prints the peak RSS in KiB on standard output.
int MemoryChild(const std::string& kind, int count);
