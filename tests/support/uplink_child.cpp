// An uplink on its own in a process, for the tests that kill it:
//   uplink_child UPLINK.json DATABASE ACK_FILE
// Prints "started" once it runs; stops cleanly at SIGTERM or SIGINT.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <json/reader.h>

#include "uplink/uplink.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: uplink_child UPLINK.json DATABASE ACK_FILE\n";
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::ifstream in(argv[1]);
  Json::Value j;
  std::string errors;
  Json::CharReaderBuilder builder;
  if (!Json::parseFromStream(builder, in, &j, &errors)) {
    std::cerr << argv[1] << ": " << errors << "\n";
    return 2;
  }
  uplink::Uplink link(uplink::ParseUplinkConfig(j), argv[2], argv[3], {},
                      [](const std::string& line) { std::cerr << line << std::endl; });
  link.Start();
  std::cout << "started" << std::endl;
  int sig = 0;
  sigwait(&stops, &sig);
  link.Stop();
  return 0;
}
