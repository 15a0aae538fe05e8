-- Wireshark dissector for the door controllers' RS-485 bus as qelhost
-- captures it (`qelhost run --capture FILE.pcap`, a port's "capture" key,
-- `qelhost demo --capture FILE.pcap`).
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (Wireshark and
-- tshark load it at start), or name it for one run:
--   tshark -X lua_script:tools/wireshark/doortavo.lua -r FILE.pcap -V
--
-- The capture's link type is DLT_USER0 (147). Every packet is one unit of
-- traffic on one port, after this pseudo-header (host/pcap_capture.h):
--   0  1  version (1)
--   1  1  direction: 0 TX (sent by the host), 1 RX (received)
--   2  1  parity: 0 unknown, 1 none, 2 odd, 3 even, 4 mark, 5 space
--   3  1  flags: bit 0 a byte of the unit failed the parity check
--   4  2  port index, big-endian
--   6  1  N, length of the port name
--   7  N  port name
--   7+N   the unit's bytes
--
-- The bytes are read in context: what a reply means depends on what the
-- host last sent on the same port, so the first pass over the capture
-- keeps, for every packet, the conversation state it was read in.

local bit = bit32 or bit

local p = Proto("doortavo", "Door controller bus (doortavo)")

local directions = { [0] = "TX", [1] = "RX" }
local parities = { [0] = "unknown", [1] = "none", [2] = "odd", [3] = "even", [4] = "mark", [5] = "space" }

local f = p.fields
f.version = ProtoField.uint8("doortavo.version", "Capture header version")
f.direction = ProtoField.uint8("doortavo.direction", "Direction", base.DEC, directions)
f.parity = ProtoField.uint8("doortavo.parity", "Parity", base.DEC, parities)
f.flags = ProtoField.uint8("doortavo.flags", "Flags", base.HEX)
f.parity_error = ProtoField.bool("doortavo.parity_error", "Parity error", 8, nil, 0x01)
f.port_index = ProtoField.uint16("doortavo.port_index", "Port index")
f.port_name = ProtoField.string("doortavo.port", "Port")
f.kind = ProtoField.string("doortavo.kind", "Unit")
f.address = ProtoField.uint8("doortavo.address", "Address byte (mark parity)", base.HEX)
f.door = ProtoField.uint8("doortavo.door", "Addressed door")
f.cmd_code = ProtoField.uint8("doortavo.cmd.code", "Command code", base.HEX)
f.cmd_name = ProtoField.string("doortavo.cmd.name", "Command")
f.cmd_check = ProtoField.uint8("doortavo.cmd.check", "Check (XOR of bytes 1 to 8)", base.HEX)
f.check_ok = ProtoField.bool("doortavo.check_ok", "Check byte correct")
f.clock_date = ProtoField.string("doortavo.clock.time", "Clock set to")
f.clock_weekday = ProtoField.string("doortavo.clock.weekday", "Weekday")
f.card_id = ProtoField.uint32("doortavo.card.id", "Card ID")
f.card_number = ProtoField.string("doortavo.card.number", "Card number")
f.card_valid = ProtoField.string("doortavo.card.valid_until", "Valid until")
f.status = ProtoField.uint8("doortavo.status", "Poll status", base.HEX)
f.status_records = ProtoField.bool("doortavo.status.records", "Stored records waiting", 8, nil, 0x02)
f.count = ProtoField.uint16("doortavo.count", "Stored records")
f.date = ProtoField.string("doortavo.date", "Date header")
f.reason_code = ProtoField.uint8("doortavo.record.code", "Reason code", base.HEX)
f.record_card = ProtoField.uint32("doortavo.record.card", "Card number")
f.record_time = ProtoField.string("doortavo.record.time", "Time")
f.reason = ProtoField.string("doortavo.record.reason", "Reason")
f.event_type = ProtoField.uint8("doortavo.record.event_type", "Event type")
f.ack = ProtoField.string("doortavo.ack", "Acknowledgement")
f.ack_ok = ProtoField.bool("doortavo.ack_ok", "Acknowledged")
f.unknown = ProtoField.bytes("doortavo.unknown", "Not understood here")

local ef_check = ProtoExpert.new("doortavo.check_bad", "Check byte wrong", expert.group.CHECKSUM, expert.severity.ERROR)
local ef_parity = ProtoExpert.new("doortavo.parity_failed", "A byte failed the parity check", expert.group.CHECKSUM,
  expert.severity.ERROR)
local ef_refused = ProtoExpert.new("doortavo.refused", "Request refused or garbled", expert.group.RESPONSE_CODE,
  expert.severity.WARN)
local ef_unknown = ProtoExpert.new("doortavo.unknown_unit", "Unit not expected here", expert.group.SEQUENCE,
  expert.severity.NOTE)
p.experts = { ef_check, ef_parity, ef_refused, ef_unknown }

local commands = {
  [0xA0] = "ABOUT!", [0xA1] = "GETSN!", [0xA2] = "MODELS", [0xA3] = "STIMER", [0xA4] = "GTIMER",
  [0xA5] = "SETSET", [0xA6] = "GETSET", [0xA7] = "GETINF", [0xA8] = "ADDLST", [0xA9] = "DELLST",
  [0xAA] = "CLRLST", [0xAB] = "COMPNY", [0xAC] = "MESSAG", [0xAD] = "GETNUM", [0xAE] = "STOPSN",
  [0xAF] = "WARRAN", [0xB0] = "RESET!", [0xB1] = "OPDOOR", [0xB2] = "CLRALM",
}
-- The data block each sent command is followed by.
local blocks = { GETINF = "empty", OPDOOR = "empty", STIMER = "clock", ADDLST = "card", DELLST = "delete" }
local weekdays = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }

-- The reason table of swipe records: reason text and event type.
local function reason_of(code, b1)
  local ranges = {
    { 0, 3, "正常打卡", 1 }, { 16, 19, "首卡常开", 1 }, { 32, 35, "潜回禁止", 12 },
    { 48, 51, "非注册卡打卡", 10 }, { 64, 67, "有效期过打卡", 14 }, { 80, 83, "不在授权时区打卡", 15 },
    { 96, 99, "打卡+密码开门", 14 }, { 112, 115, "黑卡打卡", 14 },
  }
  for _, r in ipairs(ranges) do
    if code >= r[1] and code <= r[2] then return r[3], r[4], true end
  end
  if code >= 144 and code <= 148 then
    if b1 == 0xF0 then return "密码开门", 6, false end
    if b1 == 0xF2 then return "远程开门-门禁控制器事件", 4, false end
    return "其他情况", 0, false
  end
  return "未知情况", 1, true
end

local function xor(tvb, from, to_exclusive)
  local x = 0
  for i = from, to_exclusive - 1 do x = bit.bxor(x, tvb(i, 1):uint()) end
  return x
end

-- Conversation state per port, as the first pass leaves it after each
-- packet: what the host sent last and where a readout stands.
local ports = {}
-- The state each packet was read in, by frame number (first pass).
local seen = {}

local function fresh_state()
  return { door = nil, after_address = false, cmd = nil, block_due = nil, getinf_tail = false,
           readout = false, date = nil }
end

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

function p.init()
  ports = {}
  seen = {}
end

local function check_item(tree, tvb, ok)
  local item = tree:add(f.check_ok, tvb, ok)
  if not ok then item:add_proto_expert_info(ef_check) end
  return ok and "check ok" or "CHECK WRONG"
end

-- A unit the host sent. Returns the Info text; updates `st`.
local function dissect_tx(tvb, tree, parity, st)
  local n = tvb:len()
  if n == 1 and parity == 4 then
    local a = tvb(0, 1):uint()
    tree:add(f.kind, "address byte")
    tree:add(f.address, tvb(0, 1))
    tree:add(f.door, tvb(0, 1))
    st.door, st.after_address, st.cmd, st.block_due, st.getinf_tail = a, true, nil, nil, false
    return string.format("address %02X (door %d)", a, a)
  end
  if st.after_address and n == 1 and tvb(0, 1):uint() == 0 then
    tree:add(f.kind, "poll")
    st.after_address, st.cmd, st.readout = false, "POLL", false
    return "poll"
  end
  if n == 10 and tvb(0, 1):uint() == 0x09 and commands[tvb(1, 1):uint()] then
    local code = tvb(1, 1):uint()
    local name = commands[code]
    tree:add(f.kind, "command frame")
    tree:add(f.cmd_code, tvb(1, 1))
    tree:add(f.cmd_name, tvb(2, 6), name)
    tree:add(f.cmd_check, tvb(9, 1))
    local check = check_item(tree, tvb(9, 1), xor(tvb, 1, 9) == tvb(9, 1):uint())
    st.after_address, st.cmd, st.block_due, st.readout, st.getinf_tail = false, name, blocks[name], false, false
    return string.format("%s frame (%02X), %s", name, code, check)
  end
  if st.block_due == "empty" and n == 2 then
    tree:add(f.kind, "empty data block")
    local check = check_item(tree, tvb(1, 1), tvb(0, 1):uint() == tvb(1, 1):uint())
    st.block_due, st.getinf_tail = nil, st.cmd == "GETINF"
    return st.cmd .. " empty data block, " .. check
  end
  if st.block_due == "clock" and n == 8 then
    local y, mo, d, wd = tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(2, 1):uint(), tvb(3, 1):uint()
    local text = string.format("%04d-%02d-%02d %02d:%02d:%02d", 2000 + y, mo, d, tvb(4, 1):uint(), tvb(5, 1):uint(),
      tvb(6, 1):uint())
    local weekday = weekdays[wd] or string.format("invalid (%d)", wd)
    tree:add(f.kind, "clock block")
    tree:add(f.clock_date, tvb(0, 7), text)
    tree:add(f.clock_weekday, tvb(3, 1), weekday)
    local check = check_item(tree, tvb(7, 1), xor(tvb, 0, 7) == tvb(7, 1):uint())
    st.block_due = nil
    return string.format("clock block %s (%s), %s", text, weekday, check)
  end
  if st.block_due == "card" and n == 33 then
    local id = tvb(1, 4):uint()
    local number = tvb(10, 11):stringz()
    local b29, b30 = tvb(29, 1):uint(), tvb(30, 1):uint()
    local day = bit.rshift(b29, 7) * 16 + bit.rshift(b30, 4)
    local valid = string.format("%04d-%02d-%02d", 2000 + bit.band(b29, 0x7F), bit.band(b30, 0x0F), day)
    tree:add(f.kind, "card block")
    tree:add(f.card_id, tvb(1, 4))
    tree:add(f.card_number, tvb(10, 11), number)
    tree:add(f.card_valid, tvb(29, 2), valid)
    local ok = xor(tvb, 0, 31) == tvb(31, 1):uint() and xor(tvb, 0, 32) == tvb(32, 1):uint()
    local check = check_item(tree, tvb(31, 2), ok)
    st.block_due = nil
    return string.format("ADDLST card %d, number %s, valid until %s, %s", id, number, valid, check)
  end
  if st.block_due == "delete" and n == 5 then
    local id = tvb(0, 4):le_uint()
    tree:add(f.kind, "delete block")
    tree:add_le(f.card_id, tvb(0, 4))
    local check = check_item(tree, tvb(4, 1), xor(tvb, 0, 4) == tvb(4, 1):uint())
    st.block_due = nil
    return string.format("DELLST card %d, %s", id, check)
  end
  if n == 1 and tvb(0, 1):uint() == 0x26 then
    if st.getinf_tail then
      st.getinf_tail = false
      tree:add(f.kind, "GETINF end")
      return "GETINF end 26"
    end
    tree:add(f.kind, "one-byte acknowledgement")
    tree:add(f.ack, tvb(0, 1), "26: the last record")
    st.readout = false
    return "one-byte acknowledgement 26 (last record)"
  end
  if n == 2 and tvb(0, 1):uint() == 0x26 and tvb(1, 1):uint() == 0xFA then
    tree:add(f.kind, "two-byte acknowledgement")
    tree:add(f.ack, tvb(0, 2), "26 FA")
    if st.cmd == "GETINF" then st.readout = true end
    return "two-byte acknowledgement 26 FA"
  end
  tree:add(f.kind, "unexpected")
  tree:add(f.unknown, tvb()):add_proto_expert_info(ef_unknown)
  return "unexpected bytes"
end

-- One 6-byte readout item at `off`; returns its Info text.
local function dissect_item(tvb, off, tree, st)
  local item = tvb(off, 6)
  if item(0, 1):uint() == 0xFA and item(1, 1):uint() == 0xFA and item(2, 1):uint() == 0xFA then
    st.date = string.format("%04d-%02d-%02d", 2000 + item(3, 1):uint(), item(4, 1):uint(), item(5, 1):uint())
    local sub = tree:add(p, item, "Date header " .. st.date)
    sub:add(f.kind, "date header")
    sub:add(f.date, item(3, 3), st.date)
    return "date header " .. st.date
  end
  local code, b1 = item(0, 1):uint(), item(1, 1):uint()
  local reason, event_type, has_card = reason_of(code, b1)
  local time = string.format("%02d:%02d", item(4, 1):uint(), item(5, 1):uint())
  local when = (st.date and (st.date .. " ") or "(no date header) ") .. time
  local sub = tree:add(p, item, "Swipe record: " .. reason)
  sub:add(f.kind, "swipe record")
  sub:add(f.reason_code, item(0, 1))
  if has_card then sub:add(f.record_card, item(1, 3)) end
  sub:add(f.record_time, item(4, 2), when)
  sub:add(f.reason, item(0, 1), reason)
  sub:add(f.event_type, item(0, 1), event_type)
  if has_card then
    return string.format("swipe record: card %d at %s, %s (event type %d)", item(1, 3):uint(), when, reason, event_type)
  end
  return string.format("swipe record at %s, %s (event type %d)", when, reason, event_type)
end

local function ack_reply(tvb, tree, ok, what)
  tree:add(f.kind, what)
  local item = tree:add(f.ack_ok, tvb(), ok)
  if not ok then item:add_proto_expert_info(ef_refused) end
  return what .. (ok and ": acknowledged" or ": refused or garbled")
end

-- A unit received from the controllers, read by what the host sent last.
local function dissect_rx(tvb, tree, st)
  local n = tvb:len()
  local b = function(i) return i < n and tvb(i, 1):uint() or -1 end
  if st.readout then
    local texts = {}
    local off = 0
    while off + 6 <= n do
      texts[#texts + 1] = dissect_item(tvb, off, tree, st)
      off = off + 6
    end
    if off < n then
      tree:add(f.unknown, tvb(off)):add_proto_expert_info(ef_unknown)
      texts[#texts + 1] = "incomplete item"
    end
    return table.concat(texts, "; ")
  end
  if st.cmd == "POLL" then
    local s = b(0)
    tree:add(f.kind, "poll reply")
    local item = tree:add(f.status, tvb(0, 1))
    item:add(f.status_records, tvb(0, 1))
    return string.format("poll reply %02X: %s", s,
      bit.band(s, 0x02) ~= 0 and "stored records waiting" or "no stored records")
  end
  if st.cmd == "GETINF" then
    if n >= 7 and b(0) == 0x26 and b(1) == 0x26 and b(2) == 0x06 and b(3) == 0x06 then
      local count = tvb(4, 2):uint()
      tree:add(f.kind, "count reply")
      tree:add(f.count, tvb(4, 2))
      return string.format("count reply: %d stored record(s)", count)
    end
    tree:add(f.kind, "count reply (unexpected head)")
    tree:add(f.unknown, tvb()):add_proto_expert_info(ef_refused)
    return "count reply with an unexpected head"
  end
  if st.cmd == "OPDOOR" then
    return ack_reply(tvb, tree, n >= 3 and b(0) == 0x26 and b(1) == 0x26 and b(2) == 0x26, "OPDOOR reply 26 26 26")
  end
  if st.cmd == "ADDLST" or st.cmd == "DELLST" then
    return ack_reply(tvb, tree, n >= 3 and b(0) == 0x26 and b(1) == 0x26, st.cmd .. " reply 26 26 xx")
  end
  if st.cmd == "STIMER" then
    tree:add(f.kind, "STIMER reply")
    return "STIMER reply (not examined)"
  end
  tree:add(f.kind, "unexpected")
  tree:add(f.unknown, tvb()):add_proto_expert_info(ef_unknown)
  return "reply to nothing the host sent"
end

function p.dissector(buffer, pinfo, tree)
  if buffer:len() < 7 then return 0 end
  local name_len = buffer(6, 1):uint()
  local header_len = 7 + name_len
  if buffer:len() < header_len then return 0 end
  pinfo.cols.protocol = "DOORTAVO"
  local direction = buffer(1, 1):uint()
  local parity = buffer(2, 1):uint()
  local flags = buffer(3, 1):uint()
  local port_index = buffer(4, 2):uint()
  local port_name = buffer(7, name_len):string()

  local root = tree:add(p, buffer(), "Door controller bus")
  local header = root:add(p, buffer(0, header_len), "Capture header")
  header:add(f.version, buffer(0, 1))
  header:add(f.direction, buffer(1, 1))
  header:add(f.parity, buffer(2, 1))
  local flag_item = header:add(f.flags, buffer(3, 1))
  flag_item:add(f.parity_error, buffer(3, 1))
  header:add(f.port_index, buffer(4, 2))
  header:add(f.port_name, buffer(7, name_len))

  -- The state this packet is read in: from the first pass, kept.
  local st = seen[pinfo.number]
  if not st then
    local current = ports[port_index] or fresh_state()
    ports[port_index] = current
    seen[pinfo.number] = copy(current)
    st = seen[pinfo.number]
  end
  local working = copy(st)

  local info
  if buffer:len() == header_len then
    info = "no bytes"
  else
    local tvb = buffer(header_len):tvb()
    if direction == 0 then
      info = dissect_tx(tvb, root, parity, working)
    else
      info = dissect_rx(tvb, root, working)
    end
  end
  if bit.band(flags, 0x01) ~= 0 then
    root:add_proto_expert_info(ef_parity)
    info = info .. " [PARITY ERROR]"
  end
  if not pinfo.visited then ports[port_index] = working end

  local door = working.door and string.format("door %d", working.door) or "bus"
  if direction == 0 then
    pinfo.cols.src = "host"
    pinfo.cols.dst = door
  else
    pinfo.cols.src = door
    pinfo.cols.dst = "host"
  end
  pinfo.cols.info = string.format("%s %s", directions[direction] or "?", info)
  root:append_text(string.format(", %s %s: %s", port_name, directions[direction] or "?", info))
  return buffer:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, p)
