#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// A capture file read back by the file format's own layout, for checking
// what was written. Not through libpcap: its struct pcap_pkthdr carries the
// C library's struct timeval, whose size differs between a 64-bit-time
// program and a 32-bit-time libpcap on 32-bit systems, which is exactly
// what these checks must be able to catch.
struct PcapFile {
  struct Time {
    std::uint32_t tv_sec;
    std::uint32_t tv_usec;
  };
  struct Packet {
    Time time;
    std::uint32_t original_length;
    std::vector<unsigned char> data;
  };
  std::uint32_t magic = 0;
  int link_type = -1;
  std::uint32_t snap_length = 0;
  std::vector<Packet> packets;

  explicit PcapFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 24) throw std::runtime_error(path + ": shorter than a pcap file header");
    magic = Word(bytes, 0);
    // Written in the writer's own byte order, microsecond time stamps.
    if (magic != 0xa1b2c3d4u) throw std::runtime_error(path + ": not a microsecond pcap file in this byte order");
    if (Half(bytes, 4) != 2 || Half(bytes, 6) != 4) throw std::runtime_error(path + ": not pcap version 2.4");
    snap_length = Word(bytes, 16);
    link_type = static_cast<int>(Word(bytes, 20));
    std::size_t at = 24;
    while (at < bytes.size()) {
      if (bytes.size() - at < 16) throw std::runtime_error(path + ": a record header is cut short");
      Packet packet;
      packet.time = Time{Word(bytes, at), Word(bytes, at + 4)};
      const std::uint32_t captured = Word(bytes, at + 8);
      packet.original_length = Word(bytes, at + 12);
      at += 16;
      if (bytes.size() - at < captured) throw std::runtime_error(path + ": a record is cut short");
      packet.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + captured));
      at += captured;
      packets.push_back(std::move(packet));
    }
  }

  // The unit's bytes of packet `i`, after the pseudo-header.
  std::vector<unsigned char> Payload(std::size_t i) const {
    const std::vector<unsigned char>& d = packets.at(i).data;
    return std::vector<unsigned char>(d.begin() + 7 + d.at(6), d.end());
  }

 private:
  static std::uint32_t Word(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
  }
  static std::uint16_t Half(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
  }
};
