// The capture: the pseudo-header of every packet, the file libpcap writes,
// rotation by size, and the capturing line's units.
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/capturing_line.h"
#include "host/pcap_capture.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/pcap_file.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

CaptureUnit Unit(CaptureUnit::Direction direction, const std::string& hex, std::uint16_t port = 0) {
  CaptureUnit unit;
  unit.direction = direction;
  unit.port_index = port;
  unit.port_name = "/dev/ttyUSB0";
  unit.bytes = Hex(hex);
  return unit;
}

TEST(PcapCapture, PseudoHeaderLayout) {
  CaptureUnit tx = Unit(CaptureUnit::Direction::kTx, "05", 0x0102);
  tx.parity_known = true;
  tx.parity = PARITY_MARK;
  EXPECT_EQ(capture_format::Encode(tx), Hex("01 00 04 00 01 02 0C 2F 64 65 76 2F 74 74 79 55 53 42 30 05"));

  CaptureUnit rx = Unit(CaptureUnit::Direction::kRx, "26 06");
  rx.port_name = "p";
  rx.parity_error = true;
  EXPECT_EQ(capture_format::Encode(rx), Hex("01 01 00 01 00 00 01 70 26 06"));

  // Every parity has its own code; received bytes' parity is unknown.
  const struct {
    EnumParity parity;
    unsigned char code;
  } parities[] = {{PARITY_NONE, 1}, {PARITY_ODD, 2}, {PARITY_EVEN, 3}, {PARITY_MARK, 4}, {PARITY_SPACE, 5}};
  for (const auto& p : parities) {
    tx.parity = p.parity;
    EXPECT_EQ(capture_format::Encode(tx).at(2), p.code) << ParityName(p.parity);
  }
}

TEST(PcapCapture, WritesAPcapFileOfUserLinkTypeReadableWhileOpen) {
  TempDir dir;
  PcapCapture capture({dir.File("bus.pcap"), 1u << 20, 3});
  CaptureUnit unit = Unit(CaptureUnit::Direction::kTx, "09 A7 47 45 54 49 4E 46 00 B0");
  unit.time = {1709647629, 120000};
  capture.Write(unit);
  capture.Write(Unit(CaptureUnit::Direction::kRx, "26 26 06 06 00 03 00"));

  // Flushed at every packet: readable with the writer still open.
  PcapFile file(dir.File("bus.pcap"));
  EXPECT_EQ(file.link_type, 147);
  ASSERT_EQ(file.packets.size(), 2u);
  EXPECT_EQ(file.packets[0].time.tv_sec, 1709647629u);
  EXPECT_EQ(file.packets[0].time.tv_usec, 120000u);
  EXPECT_EQ(file.Payload(0), Hex("09 A7 47 45 54 49 4E 46 00 B0"));
  EXPECT_EQ(file.packets[1].data.at(1), 1);  // RX
  EXPECT_EQ(file.Payload(1), Hex("26 26 06 06 00 03 00"));
}

// The record header is the format's, 32-bit seconds and microseconds,
// whatever size the C library's struct timeval has; a time past 2038 keeps
// its seconds (unsigned, good until 2106). The file is private whatever the
// umask: it holds card numbers.
TEST(PcapCapture, RecordHeaderIsTheFormatsAndTheFileIsPrivate) {
  for (const mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    const mode_t old = ::umask(umask_value);
    std::unique_ptr<PcapCapture> capture(new PcapCapture({dir.File("bus.pcap"), 1u << 20, 3}));
    ::umask(old);
    CaptureUnit unit = Unit(CaptureUnit::Direction::kRx, "00 12 D6 87 0E 07");
    unit.time.tv_sec = 2208988800;  // 2040-01-01 00:00:00 UTC
    unit.time.tv_usec = 999999;
    capture->Write(unit);
    capture.reset();
    PcapFile file(dir.File("bus.pcap"));
    EXPECT_EQ(file.snap_length, 65535u);
    ASSERT_EQ(file.packets.size(), 1u);
    EXPECT_EQ(file.packets[0].time.tv_sec, 2208988800u);
    EXPECT_EQ(file.packets[0].time.tv_usec, 999999u);
    EXPECT_EQ(file.packets[0].original_length, file.packets[0].data.size());
    EXPECT_EQ(file.Payload(0), Hex("00 12 D6 87 0E 07"));
    struct stat st;
    ASSERT_EQ(::stat(dir.File("bus.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "umask " << umask_value;
  }
}

TEST(PcapCapture, RotatesBySizeAndKeepsTheNewestFiles) {
  TempDir dir;
  const std::string path = dir.File("bus.pcap");
  // File header 24 bytes, each packet 16 + 7 + 12 + 6 = 41: two packets a file.
  PcapCapture capture({path, 24 + 2 * 41, 3});
  for (int i = 0; i < 9; ++i) {
    CaptureUnit unit = Unit(CaptureUnit::Direction::kRx, "00 12 D6 87 0E 00");
    unit.bytes.back() = static_cast<unsigned char>(i);
    capture.Write(unit);
  }
  ASSERT_TRUE(Exists(path));
  ASSERT_TRUE(Exists(path + ".1"));
  ASSERT_TRUE(Exists(path + ".2"));
  EXPECT_FALSE(Exists(path + ".3"));
  // Packets 0..8 in files of two: the current file holds 8, .1 holds 6 and 7,
  // .2 holds 4 and 5; 0 to 3 are gone.
  const struct {
    std::string file;
    std::vector<int> last_bytes;
  } expected[] = {{path, {8}}, {path + ".1", {6, 7}}, {path + ".2", {4, 5}}};
  for (const auto& e : expected) {
    PcapFile file(e.file);
    std::vector<int> got;
    for (std::size_t i = 0; i < file.packets.size(); ++i) got.push_back(file.Payload(i).back());
    EXPECT_EQ(got, e.last_bytes) << e.file;
  }
}

TEST(PcapCapture, OneFileKeptStartsOverInPlace) {
  TempDir dir;
  const std::string path = dir.File("bus.pcap");
  PcapCapture capture({path, 24 + 41, 1});
  for (int i = 0; i < 3; ++i) capture.Write(Unit(CaptureUnit::Direction::kRx, "00 12 D6 87 0E 07"));
  EXPECT_EQ(PcapFile(path).packets.size(), 1u);
  EXPECT_FALSE(Exists(path + ".1"));
}

TEST(PcapCapture, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  try {
    PcapCapture capture({"/nonexistent-dir/bus.pcap", 1u << 20, 2});
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/bus.pcap"), std::string::npos) << e.what();
  }
}

// A file that takes no writes (here /dev/full behind the capture's name):
// the failure is said once with its cause, the units meanwhile are counted
// as lost, and the capture resumes in a fresh file once it can, keeping
// the failed one as FILE.1.
// A capture in `dir` whose file is /dev/full, not retried within a test.
PcapCapture::Options FullCapture(TempDir& dir) {
  const std::string path = dir.File("bus.pcap");
  EXPECT_EQ(::symlink("/dev/full", path.c_str()), 0);
  PcapCapture::Options options{path, 1u << 20, 3};
  options.retry_interval = std::chrono::hours(1);
  return options;
}

TEST(PcapCapture, AFileThatStopsTakingWritesIsSaidOnceCountedAndResumed) {
  TempDir dir;
  PcapCapture::Options options = FullCapture(dir);
  const std::string path = options.path;
  {
    PcapCapture capture(options);
    EXPECT_NE(capture.start_line().find("No space left on device"), std::string::npos) << capture.start_line();
    EXPECT_NE(capture.start_line().find(path), std::string::npos) << capture.start_line();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(capture.Write(Unit(CaptureUnit::Direction::kRx, "00")), "");
    const PcapCapture::Health h = capture.health();
    EXPECT_TRUE(h.failing);
    EXPECT_EQ(h.failures, 1u);
    EXPECT_EQ(h.lost_units, 3u);
  }
  options.retry_interval = std::chrono::milliseconds(0);
  PcapCapture capture(options);
  // Made failing; the next write tries a fresh file, which takes it.
  const std::string line = capture.Write(Unit(CaptureUnit::Direction::kRx, "26"));
  EXPECT_NE(line.find("written again"), std::string::npos) << line;
  EXPECT_FALSE(capture.health().failing);
  EXPECT_EQ(capture.health().lost_units, 0u);
  EXPECT_EQ(capture.Write(Unit(CaptureUnit::Direction::kRx, "06")), "");
  const PcapFile file(path);
  ASSERT_EQ(file.packets.size(), 2u);
  EXPECT_EQ(file.Payload(0).back(), 0x26);
  struct stat st;
  ASSERT_EQ(::lstat((path + ".1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the failed one, kept aside
}

// The capturing line goes on through a failing capture and hands the
// state's changes to its sink.
TEST(CapturingLine, ACaptureThatFailsIsReportedOnceAndTheLineGoesOn) {
  TempDir dir;
  auto capture = std::make_shared<PcapCapture>(FullCapture(dir));
  auto inner = std::make_shared<FakeDuplexLine>();
  std::vector<std::string> said;
  CapturingLine line(inner, capture, 0, [&](const std::string& what) { said.push_back(what); });
  const Bytes poll = {0x05};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(line.Write(poll.data(), 1, PARITY_MARK));
    line.Pause(1);
  }
  EXPECT_TRUE(said.empty());  // failing from the start: said by whoever made it
  EXPECT_EQ(capture->health().lost_units, 3u);
  EXPECT_EQ(inner->Transcript(), "W3:05 P1 W3:05 P1 W3:05 P1");
}

// The line's units, as the packets show them: "TX mark 05 | TX space 00 | RX 02".
std::string Units(const std::string& path) {
  static const char* kParities[] = {"?", "none", "odd", "even", "mark", "space"};
  PcapFile file(path);
  std::string out;
  for (std::size_t i = 0; i < file.packets.size(); ++i) {
    const Bytes& d = file.packets[i].data;
    std::string unit = d.at(1) == 0 ? std::string("TX ") + kParities[d.at(2)] : std::string("RX");
    if (d.at(3) & 1) unit += " !";
    for (unsigned char b : file.Payload(i)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      unit += hex;
    }
    out += (out.empty() ? "" : " | ") + unit;
  }
  return out;
}

TEST(CapturingLine, GathersUnitsUntilAPauseADirectionOrParityChangeOrSilence) {
  TempDir dir;
  auto capture = std::make_shared<PcapCapture>(PcapCapture::Options{dir.File("bus.pcap"), 1u << 20, 2});
  auto inner = std::make_shared<FakeDuplexLine>("/dev/ttyUSB0");
  {
    CapturingLine line(inner, capture, 0);
    const Bytes address = Hex("05"), poll = Hex("00"), frame = Hex("09 A7 47 45 54 49 4E 46 00 B0"),
                block = Hex("00 00"), ack = Hex("26 FA");
    unsigned char buf[16], errors[16];
    // A poll: address, pause, poll byte; the reply in two reads.
    line.Write(address.data(), 1, PARITY_MARK);
    line.Pause(150);
    line.Write(poll.data(), 1, PARITY_SPACE);
    inner->QueueChunk(Hex("26 26 06"));
    inner->QueueChunk(Hex("06 00 03 00"));
    EXPECT_EQ(line.Read(buf, sizeof buf, 500), 3);
    EXPECT_EQ(line.ReadChecked(buf, errors, sizeof buf, 500), 4);
    // A change of parity without a pause; two writes of one parity.
    line.Write(address.data(), 1, PARITY_MARK);
    line.Write(frame.data(), frame.size(), PARITY_SPACE);
    line.Write(block.data(), block.size(), PARITY_SPACE);
    // Silence ends a reply; a failed byte flags its unit.
    inner->QueueChunk(Hex("FA FA"));
    EXPECT_EQ(line.Read(buf, sizeof buf, 500), 2);
    EXPECT_EQ(line.Read(buf, sizeof buf, 500), 0);
    inner->QueueChunk(Hex("00 12 D6"), {0, 0, 1});
    EXPECT_EQ(line.ReadChecked(buf, errors, sizeof buf, 500), 3);
    EXPECT_EQ(errors[2], 1);
    // A discard ends one too, and the line's last unit is written at close.
    line.Discard();
    line.Write(ack.data(), ack.size(), PARITY_SPACE);
    line.Close();
  }
  EXPECT_EQ(Units(dir.File("bus.pcap")),
            "TX mark 05 | TX space 00 | RX 26 26 06 06 00 03 00 | TX mark 05 | "
            "TX space 09 A7 47 45 54 49 4E 46 00 B0 00 00 | RX FA FA | RX ! 00 12 D6 | TX space 26 FA");
  // Every call went through to the line underneath.
  EXPECT_EQ(inner->Transcript(),
            "W3:05 P150 W4:00 R500:262606 R500:06000300 W3:05 W4:09A7474554494E4600B0 W4:0000 R500:FAFA R500:- "
            "R500:0012D6 D0 W4:26FA");
}

TEST(CapturingLine, PortsSharingOneFileKeepTheirUnitsWhole) {
  TempDir dir;
  auto capture = std::make_shared<PcapCapture>(PcapCapture::Options{dir.File("bus.pcap"), 1u << 20, 2});
  constexpr int kUnits = 200;
  auto run = [&](std::uint16_t index, unsigned char address) {
    auto inner = std::make_shared<FakeDuplexLine>("/dev/ttyUSB" + std::to_string(index));
    CapturingLine line(inner, capture, index);
    const Bytes frame = {address, address, address, address};
    for (int i = 0; i < kUnits; ++i) {
      line.Write(frame.data(), frame.size(), PARITY_SPACE);
      line.Pause(0);
    }
  };
  std::thread a(run, 0, 0x11), b(run, 1, 0x22);
  a.join();
  b.join();
  PcapFile file(dir.File("bus.pcap"));
  ASSERT_EQ(file.packets.size(), 2u * kUnits);
  int per_port[2] = {0, 0};
  for (std::size_t i = 0; i < file.packets.size(); ++i) {
    const Bytes& d = file.packets[i].data;
    const int port = d.at(5);
    ASSERT_LT(port, 2);
    ++per_port[port];
    const unsigned char expected = port == 0 ? 0x11 : 0x22;
    EXPECT_EQ(file.Payload(i), Bytes(4, expected));
  }
  EXPECT_EQ(per_port[0], kUnits);
  EXPECT_EQ(per_port[1], kUnits);
}

}  // namespace
