// tools/wireshark/doortavo.lua as tshark runs it: scripted exchanges written
// with the capture writer, each packet's Info and fields asserted; and a
// capture of the whole demo, every exchange of which must decode.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/subprocess.h"
#include "host/pcap_capture.h"
#include "runner/control_client.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One unit in a script: "TX mark 05", "TX space 09 A7 ...", "RX 26 26 26",
// "RX! 00 12" (a parity error).
void WriteScript(const std::string& path, const std::vector<std::string>& units) {
  // A local, so the writer is gone by the time the caller hands the file to tshark.
  PcapCapture capture({path, 1u << 20, 1});
  long usec = 0;
  for (const std::string& text : units) {
    std::istringstream in(text);
    std::string direction, rest;
    in >> direction;
    CaptureUnit unit;
    unit.port_name = "/dev/ttyUSB0";
    // Whatever is not TX counts as received, so "RX!" lands here as well and differs only by the
    // flag set next.
    unit.direction = direction == "TX" ? CaptureUnit::Direction::kTx : CaptureUnit::Direction::kRx;
    unit.parity_error = direction == "RX!";
    // Only TX units have a parity word. For RX the rest of the line is bytes from the start, and
    // parity_known keeps its default.
    if (unit.direction == CaptureUnit::Direction::kTx) {
      std::string parity;
      in >> parity;
      unit.parity_known = true;
      unit.parity = parity == "mark" ? PARITY_MARK : PARITY_SPACE;
    }
    std::getline(in, rest);
    unit.bytes = Hex(rest);
    usec += 150000;
    // Units are 150 ms apart, and whole seconds are carried over so that the microseconds stay
    // below 1000000: the seventh unit has usec 1050000, which gives one second more and 50000
    // microseconds.
    unit.time = {1709647629 + usec / 1000000, static_cast<suseconds_t>(usec % 1000000)};
    capture.Write(unit);
  }
}

// Single quotes let a display filter with blanks and double quotes, such as the one for "clock
// block", pass the shell whole. The word itself must hold no single quote, which would end the
// quoting early.
std::string Quote(const std::string& word) { return "'" + word + "'"; }

// tshark with the dissector on `file`: one row a packet, one column a
// field; the Lua errors and warnings tshark gives go to `stderr_text`.
Rows Tshark(const std::string& file, const std::vector<std::string>& fields, std::string* stderr_text = nullptr,
            const std::string& filter = "") {
  // -n turns name resolution off. With occurrence=a and the comma as aggregator, a field that
  // appears twice in a packet gives one column: two swipe records come out as "741233,2345678".
  std::string command = std::string(TSHARK_EXE) + " -n -X lua_script:" + Quote(DOORTAVO_LUA) + " -r " + Quote(file) +
                        " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  // The filter drops packets from the output but does not renumber them, so frame.number still
  // gives a packet's place in the script, counted from 1.
  if (!filter.empty()) command += " -Y " + Quote(filter);
  for (const std::string& f : fields) command += " -e " + f;
  // Standard error goes to a file beside the capture, since mixed into the pipe it would be read
  // as rows.
  const std::string err_file = file + ".stderr";
  command += " 2>" + Quote(err_file);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // An EXPECT, so a failing tshark is reported and the rows it did give are still returned;
  // callers assert the row count before they index.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::ifstream err(err_file);
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // tshark names Lua errors; as root it also warns that it runs as root.
  EXPECT_EQ(err_text.find("Lua"), std::string::npos) << err_text;
  // Leaves out the first letter to match both "Error" and "error".
  EXPECT_EQ(err_text.find("rror"), std::string::npos) << err_text;
  if (stderr_text) *stderr_text = err_text;
  Rows rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::size_t start = 0;
    // Splits by hand so that empty columns survive: a line with two tabs in a row gives an empty
    // middle column, and a trailing tab an empty last one. The tests rely on this, as a field that
    // a packet lacks is printed as nothing.
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// A row too short for the column gives an empty string rather than being skipped, so the result
// keeps one entry for each row and its indexes stay those of the rows.
std::vector<std::string> Column(const Rows& rows, std::size_t column = 0) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(column < row.size() ? row[column] : "");
  return out;
}

// Each test runs in a fixture object of its own, with its own folder. Infos() writes a script and
// reads the Info column; the file stays, so the test can then ask Tshark for other fields of the
// same packets through File().
class CaptureDissector : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test tries to start an empty command
    // name.
    if (std::string(TSHARK_EXE).empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  }
  // The Info column of every packet of `units`.
  std::vector<std::string> Infos(const std::vector<std::string>& units) {
    WriteScript(dir.File("script.pcap"), units);
    return Column(Tshark(dir.File("script.pcap"), {"_ws.col.Info"}));
  }
  std::string File() const { return dir.File("script.pcap"); }

  TempDir dir;
};

// Opens an exchange with door 5. The scripts send this byte with mark parity and the host's other
// bytes with space parity.
const std::string kAddress = "TX mark 05";

TEST_F(CaptureDissector, PollAndReply) {
  // The byte 00 means different things by direction and place: sent after an address it is the
  // poll, and received after a poll it says that no records are stored.
  EXPECT_EQ(Infos({kAddress, "TX space 00", "RX 02", kAddress, "TX space 00", "RX 00"}),
            (std::vector<std::string>{"TX address 05 (door 5)", "TX poll", "RX poll reply 02: stored records waiting",
                                      "TX address 05 (door 5)", "TX poll", "RX poll reply 00: no stored records"}));
  // Asks for the fields behind the text: the door belongs to the address byte's row, the records
  // flag to the replies' rows. An empty ip.src shows that the units are not taken for IP packets.
  const Rows rows = Tshark(File(), {"doortavo.kind", "doortavo.door", "doortavo.status.records", "ip.src"});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"address byte", "5", "", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"poll reply", "", "1", ""}));
  EXPECT_EQ(rows[5], (std::vector<std::string>{"poll reply", "", "0", ""}));
}

TEST_F(CaptureDissector, ReadoutWithADateHeaderAndRecords) {
  // A full readout. The byte 26 is read by its place: before the count reply it ends the request,
  // after the last record it is the final acknowledgement. The count 04 covers the records only,
  // not the date header: two packets bring one each and the last brings two. In the first record,
  // 12 D6 87 is card 1234567 and 0E 07 is 14:07; the day comes from the earlier header, where 18
  // 03 05 gives 2024-03-05.
  const std::vector<std::string> infos = Infos({
      kAddress,
      "TX space 09 A7 47 45 54 49 4E 46 00 B0",
      "TX space 00 00",
      "TX space 26",
      "RX 26 26 06 06 00 04 00",
      "TX space 26 FA",
      "RX FA FA FA 18 03 05",
      "TX space 26 FA",
      "RX 00 12 D6 87 0E 07",
      "TX space 26 FA",
      "RX 92 F2 00 00 09 1E",
      "TX space 26 FA",
      // two items in one go
      "RX 30 0B 4F 71 08 05 43 23 CA CE 17 3B",
      "TX space 26",
  });
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "TX address 05 (door 5)",
                       "TX GETINF frame (A7), check ok",
                       "TX GETINF empty data block, check ok",
                       "TX GETINF end 26",
                       "RX count reply: 4 stored record(s)",
                       "TX two-byte acknowledgement 26 FA",
                       "RX date header 2024-03-05",
                       "TX two-byte acknowledgement 26 FA",
                       "RX swipe record: card 1234567 at 2024-03-05 14:07, 正常打卡 (event type 1)",
                       "TX two-byte acknowledgement 26 FA",
                       "RX swipe record at 2024-03-05 09:30, 远程开门-门禁控制器事件 (event type 4)",
                       "TX two-byte acknowledgement 26 FA",
                       "RX swipe record: card 741233 at 2024-03-05 08:05, 非注册卡打卡 (event type 10); "
                       "swipe record: card 2345678 at 2024-03-05 23:59, 有效期过打卡 (event type 14)",
                       "TX one-byte acknowledgement 26 (last record)",
                   }));
  // Rows have the same indexes as the units above: 4 is the count reply, 6 the date header, and 8,
  // 10 and 12 carry records.
  const Rows rows = Tshark(File(), {"doortavo.count", "doortavo.date", "doortavo.record.card", "doortavo.record.reason",
                                    "doortavo.record.event_type"});
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[4][0], "4");
  EXPECT_EQ(rows[6][1], "2024-03-05");
  EXPECT_EQ(rows[8], (std::vector<std::string>{"", "", "1234567", "正常打卡", "1"}));
  // A remote opening has no card, so that column must be empty rather than 0.
  EXPECT_EQ(rows[10], (std::vector<std::string>{"", "", "", "远程开门-门禁控制器事件", "4"}));
  // Both records of the packet must show up in each column, in the order they were sent.
  EXPECT_EQ(rows[12], (std::vector<std::string>{"", "", "741233,2345678", "非注册卡打卡,有效期过打卡", "10,14"}));
}

TEST_F(CaptureDissector, ReasonTableAndRecordsWithoutAReadout) {
  // The reason codes' edges, each in a readout of its own after a date.
  const struct {
    // The first byte carries the reason: 03 is still a normal swipe while 04 is already unknown.
    // For some codes the second byte decides too: 92 F1 here gives type 0, while 92 F2 in the
    // readout test gives type 4.
    const char* record;
    const char* reason;
    const char* type;
  } cases[] = {
      {"03 00 00 01 00 00", "正常打卡", "1"},       {"10 00 00 01 00 00", "首卡常开", "1"},
      {"23 00 00 01 00 00", "潜回禁止", "12"},      {"33 00 00 01 00 00", "非注册卡打卡", "10"},
      {"40 00 00 01 00 00", "有效期过打卡", "14"},  {"53 00 00 01 00 00", "不在授权时区打卡", "15"},
      {"60 00 00 01 00 00", "打卡+密码开门", "14"}, {"73 00 00 01 00 00", "黑卡打卡", "14"},
      {"90 F0 00 00 00 00", "密码开门", "6"},       {"94 F2 00 00 00 00", "远程开门-门禁控制器事件", "4"},
      {"92 F1 00 00 00 00", "其他情况", "0"},       {"95 00 00 01 00 00", "未知情况", "1"},
      {"04 00 00 01 00 00", "未知情况", "1"},
  };
  // Opens one readout that the records below then share. Its count reply announces 0D, which is
  // 13, the number of cases; keep the two equal when adding a row to the table.
  std::vector<std::string> units = {kAddress,
                                    "TX space 09 A7 47 45 54 49 4E 46 00 B0",
                                    "TX space 00 00",
                                    "TX space 26",
                                    "RX 26 26 06 06 00 0D 00",
                                    "TX space 26 FA",
                                    "RX FA FA FA 18 03 05"};
  for (const auto& c : cases) {
    units.push_back("TX space 26 FA");
    units.push_back(std::string("RX ") + c.record);
  }
  WriteScript(File(), units);
  // Filtering on doortavo.record.code leaves only the packets with a record, so row i belongs to
  // case i. The size assertion below also keeps cases[i] within the table.
  const Rows rows =
      Tshark(File(), {"doortavo.record.reason", "doortavo.record.event_type"}, nullptr, "doortavo.record.code");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{cases[i].reason, cases[i].type})) << cases[i].record;
  }
  // A reply that nothing asked for is named, not forced into a meaning.
  EXPECT_EQ(Infos({"RX 26 26 26"}), std::vector<std::string>{"RX reply to nothing the host sent"});
}

TEST_F(CaptureDissector, ClockSetting) {
  // The block reads 18 03 05 as 2024-03-05, 03 as Tuesday and 0E 07 09 as 14:07:09. Its last byte,
  // 1D, is the exclusive or of the seven before it.
  EXPECT_EQ(
      Infos({kAddress, "TX space 09 A3 53 54 49 4D 45 52 00 B7", "TX space 18 03 05 03 0E 07 09 1D", "RX 26 26 26"}),
      (std::vector<std::string>{"TX address 05 (door 5)", "TX STIMER frame (A3), check ok",
                                "TX clock block 2024-03-05 14:07:09 (Tuesday), check ok",
                                "RX STIMER reply (not examined)"}));
  // The STIMER frame has a check of its own, so the filter narrows the result to the block whose
  // check is meant.
  const Rows rows = Tshark(File(), {"doortavo.clock.time", "doortavo.clock.weekday", "doortavo.check_ok"}, nullptr,
                           "doortavo.kind == \"clock block\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2024-03-05 14:07:09", "Tuesday", "1"}));
}

TEST_F(CaptureDissector, DoorOpeningAcknowledgedAndRefused) {
  const std::vector<std::string> opening = {kAddress, "TX space 09 B1 4F 50 44 4F 4F 52 00 B8", "TX space 00 00"};
  // The same opening is sent twice, and the second address byte starts a new exchange. Only the
  // replies differ: 26 26 26 is taken as an acknowledgement, the single byte 15 as a refusal.
  std::vector<std::string> units = opening;
  units.push_back("RX 26 26 26");
  units.insert(units.end(), opening.begin(), opening.end());
  units.push_back("RX 15");
  EXPECT_EQ(Infos(units),
            (std::vector<std::string>{
                "TX address 05 (door 5)", "TX OPDOOR frame (B1), check ok", "TX OPDOOR empty data block, check ok",
                "RX OPDOOR reply 26 26 26: acknowledged", "TX address 05 (door 5)", "TX OPDOOR frame (B1), check ok",
                "TX OPDOOR empty data block, check ok", "RX OPDOOR reply 26 26 26: refused or garbled"}));
  // A bare field name in a display filter tests that the field is there, so doortavo.refused must
  // be absent from the acknowledged reply. Each exchange takes four packets, which makes the
  // refusal number 8.
  EXPECT_EQ(Column(Tshark(File(), {"frame.number"}, nullptr, "doortavo.refused")), std::vector<std::string>{"8"});
}

TEST_F(CaptureDissector, AddAndDeleteACard) {
  // The two blocks hold card 1234567 in opposite byte orders: 12 D6 87 when adding, 87 D6 12 when
  // deleting. The card number is plain ASCII digits, 30 30 31 and so on. The replies end in 41 and
  // 00 and both count as acknowledged, hence the xx in the text.
  EXPECT_EQ(Infos({"TX mark 05", "TX space 09 A8 41 44 44 4C 53 54 00 A2",
                   "TX space 55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 "
                   "99 E6 61 00",
                   "RX 26 26 41", "TX mark 05", "TX space 09 A9 44 45 4C 4C 53 54 00 AF", "TX space 87 D6 12 00 43",
                   "RX 26 26 00"}),
            (std::vector<std::string>{"TX address 05 (door 5)", "TX ADDLST frame (A8), check ok",
                                      "TX ADDLST card 1234567, number 0012345678, valid until 2025-06-30, check ok",
                                      "RX ADDLST reply 26 26 xx: acknowledged", "TX address 05 (door 5)",
                                      "TX DELLST frame (A9), check ok", "TX DELLST card 1234567, check ok",
                                      "RX DELLST reply 26 26 xx: acknowledged"}));
  // Only the two card blocks have a card id. The delete block holds nothing but the id and its
  // check, so its number and date columns stay empty.
  const Rows rows = Tshark(File(), {"doortavo.card.id", "doortavo.card.number", "doortavo.card.valid_until"}, nullptr,
                           "doortavo.card.id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1234567", "0012345678", "2025-06-30"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1234567", "", ""}));
}

TEST_F(CaptureDissector, WrongChecksAndParityErrorsAreShown) {
  // Each bad check is one off: B1 for B0, 01 for 00, 1C for 1D and 42 for 43. The clock and delete
  // blocks follow sound frames, so that only the block is at fault there. The content must still
  // be decoded, and a frame with a wrong check must still give its data block a name.
  const std::vector<std::string> infos = Infos({
      kAddress,
      "TX space 09 A7 47 45 54 49 4E 46 00 B1",                                                // frame check off by one
      "TX space 00 01",                                                                        // empty block's check
      kAddress, "TX space 09 A3 53 54 49 4D 45 52 00 B7", "TX space 18 03 05 03 0E 07 09 1C",  // clock check
      kAddress, "TX space 09 A9 44 45 4C 4C 53 54 00 AF", "TX space 87 D6 12 00 42",           // delete block check
      kAddress, "TX space 00", "RX! 02",                                                       // a garbled poll reply
  });
  ASSERT_EQ(infos.size(), 12u);
  EXPECT_EQ(infos[1], "TX GETINF frame (A7), CHECK WRONG");
  EXPECT_EQ(infos[2], "TX GETINF empty data block, CHECK WRONG");
  EXPECT_EQ(infos[5], "TX clock block 2024-03-05 14:07:09 (Tuesday), CHECK WRONG");
  EXPECT_EQ(infos[8], "TX DELLST card 1234567, CHECK WRONG");
  EXPECT_EQ(infos[11], "RX poll reply 02: stored records waiting [PARITY ERROR]");
  // Frame numbers count from 1, so infos[1] is frame 2. The filter tests presence only, which
  // means that doortavo.check_bad may not appear on a packet whose check is right.
  EXPECT_EQ(Column(Tshark(File(), {"frame.number"}, nullptr, "doortavo.check_bad")),
            (std::vector<std::string>{"2", "3", "6", "9"}));
  // Compares the value, unlike the filter above, so the test holds even if sound packets carry the
  // field as 0.
  EXPECT_EQ(Column(Tshark(File(), {"frame.number"}, nullptr, "doortavo.parity_error == 1")),
            std::vector<std::string>{"12"});
}

TEST_F(CaptureDissector, PortsSharingAFileAreReadEachInItsOwnContext) {
  // Interleaves a poll of door 5 on one port with an opening of door 7 on the other. The writer is
  // still open when tshark reads the file, so each unit has to be in it once Write returns.
  PcapCapture capture({File(), 1u << 20, 1});
  auto unit = [&](std::uint16_t port, CaptureUnit::Direction direction, EnumParity parity, const std::string& hex) {
    CaptureUnit u;
    u.port_index = port;
    u.port_name = port == 0 ? "/dev/ttyUSB0" : "/dev/ttyUSB1";
    u.direction = direction;
    // The parity of received bytes is marked as not known; the PARITY_NONE passed for them is only
    // a filler.
    u.parity_known = direction == CaptureUnit::Direction::kTx;
    u.parity = parity;
    u.bytes = Hex(hex);
    capture.Write(u);
  };
  const auto tx = CaptureUnit::Direction::kTx, rx = CaptureUnit::Direction::kRx;
  unit(0, tx, PARITY_MARK, "05");
  unit(1, tx, PARITY_MARK, "07");
  unit(0, tx, PARITY_SPACE, "00");
  unit(1, tx, PARITY_SPACE, "09 B1 4F 50 44 4F 4F 52 00 B8");
  unit(1, tx, PARITY_SPACE, "00 00");
  // The last thing sent before this reply was the other port's OPDOOR block. With one context for
  // the whole file, 00 would be taken for an answer to that opening instead of to the poll.
  unit(0, rx, PARITY_NONE, "00");
  unit(1, rx, PARITY_NONE, "26 26 26");
  // A reply does not name its door, so the Source column can only be right if the door is
  // remembered from the address byte on the same port.
  const Rows rows = Tshark(File(), {"doortavo.port", "_ws.col.Source", "_ws.col.Info"});
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5], (std::vector<std::string>{"/dev/ttyUSB0", "door 5", "RX poll reply 00: no stored records"}));
  EXPECT_EQ(rows[6], (std::vector<std::string>{"/dev/ttyUSB1", "door 7", "RX OPDOOR reply 26 26 26: acknowledged"}));
}

// The whole demo captured: every exchange decodes, nothing is malformed or
// unexpected, and every request the demo makes is there by name.
TEST_F(CaptureDissector, TheDemoCapturedDecodesThroughout) {
  const std::string pcap = dir.File("demo.pcap");
  const std::string command = std::string(QELHOST_EXE) + " demo --dir " + Quote(dir.File("demo")) + " --capture " +
                              Quote(pcap) + " >" + Quote(dir.File("demo.out")) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the demo failed; see its output in " << dir.File("demo.out");
  const Rows rows = Tshark(pcap, {"doortavo.kind", "doortavo.cmd.name", "doortavo.check_ok", "_ws.malformed",
                                  "_ws.expert.severity", "_ws.col.Info"});
  // Without a lower bound, the loop below would pass on an empty capture.
  ASSERT_GT(rows.size(), 40u);
  std::set<std::string> kinds, commands;
  for (const auto& row : rows) {
    // Has to be an ASSERT, since the lines below index up to row[5].
    ASSERT_EQ(row.size(), 6u);
    // Adds the packet's Info text to each failure in this turn of the loop, which would otherwise
    // not say which packet it was.
    SCOPED_TRACE(row[5]);
    kinds.insert(row[0]);
    if (!row[1].empty()) commands.insert(row[1]);
    EXPECT_NE(row[0], "unexpected");
    // Compares with "0" rather than asking for "1", because packets without a check leave the
    // column empty.
    EXPECT_NE(row[2], "0") << "a wrong check";
    EXPECT_TRUE(row[3].empty()) << "malformed";
    EXPECT_TRUE(row[4].empty()) << "an expert note";
  }
  for (const char* name : {"STIMER", "GETINF", "OPDOOR", "ADDLST", "DELLST"}) {
    // The names are in a set, so a count of 1 means seen at least once, however often the demo
    // sent the command.
    EXPECT_EQ(commands.count(name), 1u) << name;
  }
  for (const char* kind : {"address byte", "poll", "poll reply", "command frame", "clock block", "STIMER reply",
                           "empty data block", "count reply", "date header", "swipe record", "card block",
                           "delete block", "two-byte acknowledgement", "one-byte acknowledgement"}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
  }
}

// qelhost run --capture against the simulator on a pty: the file holds the
// run's polls and a readout, named with the port.
TEST_F(CaptureDissector, ARunCapturedWithTheCaptureOption) {
  const std::string link = dir.File("ttyDOOR"), control = dir.File("sim.sock"), pcap = dir.File("run.pcap");
  qelhost::Subprocess sim({DOORTAVO_SIM_EXE, "--address", "5", "--link", link, "--control", control},
                          dir.File("sim.log"));
  std::string line;
  // Waits for the simulator's first line of output before its control socket is used.
  ASSERT_TRUE(sim.ReadLine(line, 10000));
  // The swipe is fed in before the host starts, so that a record is already there to be read out.
  // Its card number, 1234567, is what the end of the test looks for.
  ASSERT_NE(qelhost::ControlLine(control, "swipe 0 1234567 14:07", 5000).find("\"ok\":true"), std::string::npos);
  const std::string config = dir.File("qelhost.json");
  {
    // The inner scope closes the stream, so the whole file is written before the host reads it.
    std::ofstream out(config);
    // doorId has to equal the simulator's --address, 5, and the device is the simulator's link.
    // Paths go into the JSON without escaping, so they may hold no quotes or backslashes.
    out << R"({"data_dir": ")" << dir.File("var") << R"(", "plugins": [")" << DOORTAVO_SO
        << R"("], "poll_interval_ms": 200, "reply_timeout_ms": 500, "ports": [{"device": ")" << link
        << R"(", "devices": [{"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}}]}], "digital_inputs": {"0": 0}})";
  }
  const std::string command = std::string(QELHOST_EXE) + " run --config " + Quote(config) + " --for 3 --capture " +
                              Quote(pcap) + " >" + Quote(dir.File("run.out")) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The simulator is told to quit only after the host has ended, so it answers for the whole run.
  qelhost::ControlLine(control, "quit", 5000);
  int status = 0;
  sim.Wait(5000, status);

  const Rows rows = Tshark(pcap, {"doortavo.port", "doortavo.kind", "doortavo.record.card"});
  std::set<std::string> kinds;
  bool swipe = false;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    // The port must be named as the configuration gives it, by the link and not by the pty behind
    // it.
    EXPECT_EQ(row[0], link);
    kinds.insert(row[1]);
    swipe = swipe || row[2] == "1234567";
  }
  for (const char* kind : {"address byte", "poll", "poll reply", "count reply", "swipe record"}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
  }
  EXPECT_TRUE(swipe);
}

TEST_F(CaptureDissector, ACaptureFileThatCannotBeWrittenStopsTheRunNamingTheKey) {
  const std::string config = dir.File("qelhost.json");
  {
    std::ofstream out(config);
    // Here the capture is asked for by a port's own key rather than by --capture. The folder does
    // not exist, so opening the file fails for root as well, which a matter of permissions would
    // not ensure.
    out << R"({"data_dir": ")" << dir.File("var") << R"(", "plugins": [")" << DOORTAVO_SO
        << R"("], "ports": [{"device": "/dev/null", "capture": "/nonexistent-dir/bus.pcap", "devices": [{"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}}]}], "digital_inputs": {"0": 0}})";
  }
  const std::string out = dir.File("run.out");
  const int status = std::system(
      (std::string(QELHOST_EXE) + " run --config " + Quote(config) + " --for 1 >" + Quote(out) + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // std::system returns a wait status, from which the exit code has to be extracted before it is
  // compared with 2. The host's output is shown if this fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
  // The message must lead from the configuration file to the key and then to the path, so that a
  // user with several ports knows which entry to change.
  EXPECT_NE(text.find(config + ": ports[0].capture: cannot write the capture file /nonexistent-dir/bus.pcap"),
            std::string::npos)
      << text;
}

}  // namespace
