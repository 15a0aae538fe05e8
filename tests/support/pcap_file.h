#pragma once

#include <pcap/pcap.h>

#include <stdexcept>
#include <string>
#include <vector>

// A capture file read back with libpcap, for checking what was written.
struct PcapFile {
  struct Packet {
    struct timeval time;
    std::vector<unsigned char> data;
  };
  int link_type = -1;
  std::vector<Packet> packets;

  explicit PcapFile(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (pcap == nullptr) throw std::runtime_error("cannot read " + path + ": " + error);
    link_type = pcap_datalink(pcap);
    struct pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(pcap, &header, &data) == 1) {
      packets.push_back(Packet{header->ts, std::vector<unsigned char>(data, data + header->caplen)});
    }
    pcap_close(pcap);
  }

  // The unit's bytes of packet `i`, after the pseudo-header.
  std::vector<unsigned char> Payload(std::size_t i) const {
    const std::vector<unsigned char>& d = packets.at(i).data;
    return std::vector<unsigned char>(d.begin() + 7 + d.at(6), d.end());
  }
};
