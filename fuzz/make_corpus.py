#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are the protocol's real units (poll replies, count replies, date
headers, swipe records of every reason range, acknowledgements, requests as
the door device sends them), the control requests, the runner's example
configurations, the simulator's control lines and signed network requests
(which need the openssl program), each in the input layout its target reads. Run it again after changing a target's layout:

    python3 fuzz/make_corpus.py

It replaces each target's folder whole, so a seed dropped here goes there.
"""

import base64
import json
import pathlib
import shutil
import struct
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
EXAMPLES = HERE.parent / "examples"


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


# --- the door device's side of the line --------------------------------------

# process_fuzz: a start state, then operations. The start state is the
# device's state index, rx_len, record_count, poll_count (4 bytes each, most
# significant first), ctrl_pending, ctrl_result, then 1 (no date yet) or 0
# followed by the year, month and day bytes of a date header, then
# door_open and the age of the last round in seconds.
STATE_INDEX = {0: 0, 1: 1, 10: 2, 12: 3, 13: 4, 16: 5}


def start(state, records=0, polls=0, pending=0, result=0, date=None, door_open=0, age=0):
    head = bytes([STATE_INDEX[state]]) + struct.pack(">III", 0, records, polls)
    head += bytes([pending, result & 0xFF])
    head += b"\x01" if date is None else b"\x00" + bytes(date)
    return head + bytes([door_open, age & 0xFF])


def unit(text):
    """One received chunk of at most 15 bytes."""
    data = hexbytes(text)
    assert 0 < len(data) <= 15
    return bytes([len(data) * 16 + 5]) + data


POLL = b"\x00"  # RefreshStatus


def contact(value):
    return bytes([1, value & 0xFF])


def clock(seconds):
    return bytes([2, seconds & 0xFF])


DATE_HEADER = "FA FA FA 18 03 05"  # 2024-03-05
DATE = (0x18, 0x03, 0x05)

# The low and high code of every reason range, and the codes around them.
REASON_RANGES = {
    "normal": (0, 3),
    "first-card": (16, 19),
    "anti-passback": (32, 35),
    "unregistered": (48, 51),
    "expired": (64, 67),
    "outside-time-zone": (80, 83),
    "card-and-password": (96, 99),
    "blacklisted": (112, 115),
}


def record(code, card=1234567, hour=14, minute=7, b1=None):
    card_bytes = card.to_bytes(3, "big")
    if b1 is not None:
        card_bytes = bytes([b1]) + card_bytes[1:]
    return bytes([code]) + card_bytes + bytes([hour, minute])


def record_unit(data):
    return bytes([len(data) * 16 + 5]) + data


def readout(*records):
    """A readout of these records under the date header, from state 13."""
    body = unit(DATE_HEADER)
    for r in records:
        body += record_unit(r)
    return start(13, records=len(records), date=DATE) + body


def process_corpus():
    seeds = {
        "poll-nothing": start(0) + POLL + unit("00"),
        "poll-records-waiting": start(0) + POLL + unit("02"),
        "poll-other-bits": start(0) + POLL + unit("01") + POLL + unit("03") + POLL + unit("FF") + POLL + unit("06 00"),
        "poll-clock-due": start(0, polls=361) + POLL + unit("00") + unit("26 26 26"),
        "poll-new-device-clock": start(0) + POLL + unit("00") + POLL + unit("00") + unit("26 26 26"),
        "poll-held-back-while-pending": start(0, pending=1) + POLL + clock(6) + POLL + unit("00"),
        "contact-opens-and-closes": start(0) + contact(1) + POLL + unit("00") + contact(0) + POLL + unit("00"),
        "full-readout": start(0, date=DATE)
        + POLL
        + unit("02")
        + unit("26 26 06 06 00 03 99")
        + unit(DATE_HEADER)
        + record_unit(record(0x00))
        + record_unit(record(0x22, card=42, hour=9, minute=30))
        + record_unit(record(0x92, card=0, hour=9, minute=31, b1=0xF2)),
        "count-reply": start(12) + unit("26 26 06 06 00 03 99"),
        "count-reply-split": start(12) + unit("26 26 06 06") + unit("00 03 99"),
        "count-reply-largest": start(12) + unit("26 26 06 06 FF FF 00"),
        "count-reply-zero": start(12) + unit("26 26 06 06 00 00 00"),
        "count-reply-wrong-head": start(12) + unit("15 26 06 06 00 03 00"),
        "count-reply-trailing": start(12) + unit("26 26 06 06 01 02 00 FA FA"),
        "date-headers": start(13, records=2) + unit("FA FA FA 10 01 01") + unit("FA FA FA FF 00 00"),
        "date-header-and-record-in-one-chunk": start(13, records=2) + unit("FA FA FA 18 03 05 00 00 00 01 0E 07"),
        "record-split": start(13, records=1, date=DATE) + unit("00 12 D6 87 0E") + unit("07"),
        "record-hour-24": readout(record(0, hour=24, minute=5)),
        "record-minute-60": readout(record(0, hour=14, minute=60)),
        "record-card-largest": readout(record(0, card=0xFFFFFF)),
        "clock-ack": start(16) + unit("26 26 26"),
        "clock-ack-refused": start(16) + unit("15"),
        "open-door-ack": start(1, pending=1) + unit("26 26 26"),
        "open-door-ack-split": start(1, pending=1) + unit("26") + unit("26") + unit("26"),
        "open-door-ack-refused": start(1, pending=1) + unit("15"),
        "open-door-ack-wrong": start(1, pending=1) + unit("26 26 41"),
        "card-ack": start(10, pending=1) + unit("26 26"),
        "card-ack-refused": start(10, pending=1) + unit("15"),
        "card-ack-wrong": start(10, pending=1) + unit("26 41"),
        "card-ack-split": start(10, pending=1) + unit("26") + unit("26"),
        "overflow": start(0) + bytes([4, 4]) + hexbytes("26 26 06 06") + bytes([40]),
        "length-beyond-buffer": start(0) + bytes([3, 0]),
        "clock-jumps": start(0) + clock(-100) + POLL + clock(100) + POLL + unit("00"),
    }
    for name, (low, high) in REASON_RANGES.items():
        seeds["reason-" + name] = readout(record(low), record(high))
    seeds["reason-password"] = readout(record(144, b1=0xF0), record(148, b1=0xF0))
    seeds["reason-remote-opening"] = readout(record(144, b1=0xF2), record(148, b1=0xF2))
    seeds["reason-other"] = readout(record(146, b1=0x00))
    seeds["reason-unknown"] = readout(record(4), record(0x95), record(0xFF))
    for name, header in {
        "month-0": "FA FA FA 18 00 05",
        "month-13": "FA FA FA 18 0D 05",
        "day-0": "FA FA FA 18 03 00",
        "day-32": "FA FA FA 18 01 20",
        "30-february": "FA FA FA 18 02 1E",
        "29-february-2023": "FA FA FA 17 02 1D",
    }.items():
        seeds["bad-date-" + name] = start(13, records=2) + unit(header) + record_unit(record(0)) + record_unit(record(0))
    seeds["record-without-date"] = start(13, records=1) + record_unit(record(0))
    return seeds


# --- control requests ----------------------------------------------------------

OPEN = {"signal_id": "141600010010", "SetValue": "1"}


def card(card_id, number="0012345678", end="2025-06-30"):
    return {str(card_id): {"CardNumber": number, "EndDate": end}}


def text(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# Every request by code: (name, request text).
REQUESTS = {
    320: [
        ("open", text(OPEN)),
        ("open-value-2", text({"signal_id": "141600010010", "SetValue": "2"})),
        ("open-value-3", text({"signal_id": "141600010010", "SetValue": "3"})),
        ("open-value-number", '{"signal_id":"141600010010","SetValue":1}'),
        ("open-wrong-signal", text({"signal_id": "141600010011", "SetValue": "1"})),
        ("open-no-value", text({"signal_id": "141600010010"})),
        ("open-no-signal", text({"SetValue": "1"})),
        ("open-value-object", '{"signal_id":"141600010010","SetValue":{"v":1}}'),
        ("open-trailing-comma", '{"signal_id":"141600010010","SetValue":"1",}'),
        ("open-lone-brace", "{"),
        ("open-null", "null"),
        ("open-array", "[]"),
    ],
    322: [("ignored", "{"), ("ignored-empty", "")],
    324: [
        ("add", text(card(1234567))),
        ("add-two", text({**card(5, "5"), **card(10, "10")})),
        ("add-bad-date", text(card(1, end="no date"))),
        ("add-number-as-number", '{"1":{"CardNumber":4567,"EndDate":"2025-06-30"}}'),
        ("add-number-array", '{"1":{"CardNumber":["1"],"EndDate":"2025-06-30"}}'),
        ("add-no-date", '{"1":{"CardNumber":"1"}}'),
        ("add-date-number", '{"1":{"EndDate":20250630}}'),
        ("add-value-string", '{"1":"2025-06-30"}'),
        ("add-value-null", '{"1":null}'),
        ("add-mixed", '{"1":{"CardNumber":"1","EndDate":"2025-06-30"},"x":{"EndDate":"no date"},"2":[]}'),
        ("add-not-json", '{"1":'),
    ],
    326: [
        ("delete", '{"1234567":""}'),
        ("delete-null", '{"1234567":null}'),
        ("delete-two", '{"5":0,"10":0}'),
        ("delete-id-text", '{"abc":0}'),
        ("delete-id-empty", '{"":0}'),
        ("delete-id-past-int", '{"2147483648":0}'),
        ("delete-id-below-int", '{"-2147483649":0}'),
        ("delete-id-huge", '{"99999999999999999999":0}'),
        ("delete-non-ascii", '{"\u00e9":0,"7":0}'),
        ("delete-nested", '{"1234567":[1,{"x":2}]}'),
        ("delete-not-json", "{"),
    ],
}
SELECTOR = {320: 0, 322: 1, 324: 2, 326: 3}


def device_io_control_corpus():
    # Byte 0 picks the code, byte 1 is out_len (signed), the rest the text.
    seeds = {}
    for code, requests in REQUESTS.items():
        for name, request in requests:
            seeds[f"{code}-{name}"] = bytes([SELECTOR[code], 4]) + request.encode()
    seeds["320-open-no-out"] = bytes([0, 0]) + text(OPEN).encode()
    seeds["320-open-out-negative"] = bytes([0, 0xFF]) + text(OPEN).encode()
    seeds["other-code-result"] = bytes([0xF0, 4]) + struct.pack("<i", 999) + b"{}"
    seeds["other-code-no-out"] = bytes([0xF0, 2]) + struct.pack("<i", -1)
    return seeds


def control_line_corpus():
    seeds = {
        "status": {"cmd": "status"},
        "di": {"cmd": "di", "channel": 0, "value": 1},
        "di-negative-channel": {"cmd": "di", "channel": -1, "value": 1},
        "di-value-text": {"cmd": "di", "channel": 0, "value": "1"},
        "unknown-cmd": {"cmd": "reboot"},
        "no-cmd": {},
        "ioctl-unknown-device": {"cmd": "ioctl", "data_id": 99, "code": 320, "input": text(OPEN)},
        "ioctl-negative-id": {"cmd": "ioctl", "data_id": -1, "code": 320, "input": text(OPEN)},
        "ioctl-input-number": {"cmd": "ioctl", "data_id": 17, "code": 320, "input": 5},
        "ioctl-code-text": {"cmd": "ioctl", "data_id": 17, "code": "320", "input": text(OPEN)},
        "ioctl-no-input": {"cmd": "ioctl", "data_id": 17, "code": 320},
        "ioctl-other-code": {"cmd": "ioctl", "data_id": 17, "code": 999},
    }
    lines = {name: text(value) for name, value in seeds.items()}
    for code, requests in REQUESTS.items():
        for name, request in requests:
            lines[f"ioctl-{code}-{name}"] = text({"cmd": "ioctl", "data_id": 17, "code": code, "input": request})
    lines["ioctl-second-door-open"] = text({"cmd": "ioctl", "data_id": 18, "code": 320, "input": text(OPEN)})
    lines["malformed"] = "{"
    lines["not-an-object"] = "[]"
    lines["blank"] = " \t"
    lines["carriage-return"] = text({"cmd": "status"}) + "\r"
    return {name: line.encode() for name, line in lines.items()}


# --- settings and configurations -------------------------------------------------


def init_setting_corpus():
    # Byte 0: bits 0-4 the cached block's length (0 none), bit 5 its door
    # state byte set; the rest is the settings' text.
    settings = {
        "door-5-input-1": {"appSetting": {"doorId": 5, "diId": 1}},
        "door-300": {"appSetting": {"doorId": 300, "diId": 1}},
        "input-0": {"appSetting": {"doorId": 5, "diId": 0}},
        "input-negative": {"appSetting": {"doorId": 5, "diId": -3}},
        "door-id-text": {"appSetting": {"doorId": "5", "diId": 1}},
        "input-null": {"appSetting": {"doorId": 5, "diId": None}},
        "app-setting-array": {"appSetting": [5, 1]},
        "no-app-setting": {},
        "template-settings": {"b_mode": 1, "thresholdSetting": {"door_state": {"max": 1}},
                              "appSetting": {"doorId": 6, "diId": 2}},
        "double-values": {"appSetting": {"doorId": 5.5, "diId": 1e3}},
    }
    seeds = {}
    for name, value in settings.items():
        seeds[name] = b"\x00" + text(value).encode()
    door = text(settings["door-5-input-1"]).encode()
    seeds["cached-block-closed"] = bytes([13]) + door
    seeds["cached-block-open"] = bytes([13 | 0x20]) + door
    seeds["cached-block-short"] = bytes([12 | 0x20]) + door
    seeds["cached-block-long"] = bytes([20 | 0x20]) + door
    seeds["settings-not-an-object"] = b"\x0d[1,2]"
    return seeds


def config_corpus():
    seeds = {p.stem: p.read_bytes() for p in sorted(EXAMPLES.glob("*.json"))}
    base = json.loads((EXAMPLES / "qelhost.json").read_text())

    def variant(change):
        config = json.loads(json.dumps(base))
        change(config)
        return (json.dumps(config, indent=1) + "\n").encode()

    def device(config):
        return config["ports"][0]["devices"][0]

    seeds["unknown-key"] = variant(lambda c: c.update(poll_intervall_ms=1000))
    seeds["poll-interval-text"] = variant(lambda c: c.update(poll_interval_ms="1000"))
    seeds["reply-timeout-0"] = variant(lambda c: c.update(reply_timeout_ms=0))
    seeds["no-plugins"] = variant(lambda c: c.update(plugins=[]))
    seeds["no-ports"] = variant(lambda c: c.pop("ports"))
    seeds["port-twice"] = variant(lambda c: c["ports"].append(json.loads(json.dumps(c["ports"][0]))))
    seeds["data-id-twice"] = variant(lambda c: c["ports"][0]["devices"].append(dict(device(c))))
    seeds["data-id-negative"] = variant(lambda c: device(c).update(data_id=-1))
    seeds["data-id-largest"] = variant(lambda c: device(c).update(data_id=4294967295))
    seeds["settings-array"] = variant(lambda c: device(c).update(settings=[]))
    seeds["digital-input-channel-text"] = variant(lambda c: c.update(digital_inputs={"x": 1}))
    seeds["digital-input-value-256"] = variant(lambda c: c.update(digital_inputs={"0": 256}))
    seeds["socket-path-long"] = variant(lambda c: c.update(control_socket="s" * 120))
    # Parsed, then refused by the checks every start and reload makes.
    seeds["no-data-dir"] = variant(lambda c: c.pop("data_dir"))
    seeds["door-id-256"] = variant(lambda c: device(c)["settings"]["appSetting"].update(doorId=256))
    seeds["duplicate-key"] = b'{"data_dir": "a", "data_dir": "b"}'
    seeds["not-an-object"] = b"[]"
    seeds["not-json"] = b'{"ports": ['
    return seeds


# --- the host's cache file ---------------------------------------------------------


def cache_line(key, value):
    return key.encode().hex() + " " + value.hex() + "\n"


def file_cache_corpus():
    block = hexbytes("11 00 00 00 01 00 18 03 05 0E 07 09 02")
    seeds = {
        "one-block": cache_line("17", block),
        "two-doors": cache_line("17", block) + cache_line("17:door_status", block) + cache_line("18", block[:6]),
        "empty-value": cache_line("17", b""),
        "blank-lines": "\n" + cache_line("17", block) + "\n\n",
        "empty": "",
        "upper-case-hex": cache_line("17", block).upper(),
        "no-blank": cache_line("17", block).replace(" ", ""),
        "odd-hex": "313 11\n",
        "not-hex": "zz 11\n",
        "crlf": cache_line("17", block).replace("\n", "\r\n"),
        "no-final-newline": cache_line("17", block).rstrip("\n"),
        "second-line-bad": cache_line("17", block) + "garbage\n",
    }
    return {name: value.encode() for name, value in seeds.items()}


IMPORT_HEADER = "card_id,card_number,end_date,doors\n"


def import_line(card_id=1234567, number="0012345678", end="2025-06-30", doors="[17,18]"):
    return ('{"card_id":%s,"card_number":"%s","end_date":"%s","doors":%s}\n' % (card_id, number, end, doors))


def import_corpus():
    seeds = {
        "csv": IMPORT_HEADER + "1234567,0012345678,2025-06-30,17;18\n2,0013,2025-Jun-30,all\n",
        "csv-columns-moved": "doors,end_date,card_number,card_id\n17,2025/6/30,0012,1\n",
        "csv-quoted": IMPORT_HEADER + '1,"00,1""2",2025-06-30,"17;18"\n2,"00\n13",2025-06-30,17\n',
        "csv-crlf-bom": "\ufeff" + (IMPORT_HEADER + "\n1,0012,2025-06-30,17\n").replace("\n", "\r\n"),
        "csv-faults": IMPORT_HEADER + "x,123456789012,2025-02-30,99\n1,0012,2128-01-01,20\n1,0012,2025-06-30\n",
        "csv-twice": IMPORT_HEADER + "1,0012,2025-06-30,17\n1,0013,2025-06-30,17;18\n",
        "csv-header-only": IMPORT_HEADER,
        "csv-open-quote": IMPORT_HEADER + '1,"0012,2025-06-30,17\n',
        "jsonl": import_line() + "\n" + import_line(2, "0013", "2025.6.1", '"all"'),
        "jsonl-faults": import_line("1.5", doors='["17"]') + import_line(-1, "1" * 12, "1999-12-31", "[]") + "[1]\n{\n",
        "empty": "",
    }
    return {name: value.encode("utf-8") for name, value in seeds.items()}


# --- the simulator ------------------------------------------------------------------

POLL_5 = "05 00"
GETINF_5 = "05 09 A7 47 45 54 49 4E 46 00 B0 00 00 26"
STIMER_5 = "05 09 A3 53 54 49 4D 45 52 00 B7 18 03 05 03 0E 07 09 1D"
OPDOOR_5 = "05 09 B1 4F 50 44 4F 4F 52 00 B8 00 00"
ADDLST_5 = ("05 09 A8 41 44 44 4C 53 54 00 A2 "
            "55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00")
DELLST_5 = "05 09 A9 44 45 4C 4C 53 54 00 AF 87 D6 12 00 43"
ACK2, ACK1 = "26 FA", "26"


def sim_control(swipes=0, fault=0, count=1, chunk=1):
    """Byte 0 of a sim_fuzz input; its fields share bits, as the target reads them."""
    value = (swipes & 0x07) | ((fault % 5) << 3) | ((count - 1) << 6)
    value |= (chunk - 1) << 5
    return bytes([value & 0xFF])


def sim_corpus():
    readout = " ".join([POLL_5, GETINF_5, ACK2, ACK2, ACK2, ACK1])
    seeds = {
        "poll": sim_control() + hexbytes(POLL_5),
        "readout-3-records": sim_control(swipes=3, chunk=8) + hexbytes(readout),
        "readout-bytewise": sim_control(swipes=2) + hexbytes(readout),
        "clock-setting": sim_control(chunk=8) + hexbytes(STIMER_5),
        "open-door": sim_control(chunk=4) + hexbytes(OPDOOR_5),
        "add-card": sim_control(chunk=8) + hexbytes(ADDLST_5),
        "delete-card": sim_control(chunk=8) + hexbytes(DELLST_5),
        "delete-frame-only-then-idle": sim_control(chunk=8) + hexbytes("05 09 A9 44 45 4C 4C 53 54 00 AF FF " + POLL_5),
        "other-address": sim_control(swipes=1, chunk=8) + hexbytes("06 00 " + GETINF_5.replace("05", "06", 1)),
        "bad-check": sim_control(chunk=8) + hexbytes("05 09 A7 47 45 54 49 4E 46 00 B1 00 00 26"),
        "noise": sim_control(swipes=1) + hexbytes("FF 13 37 00 09 09 26 FA"),
    }
    for fault in range(1, 5):
        seeds[f"fault-{fault}-readout"] = sim_control(swipes=1, fault=fault, chunk=8) + hexbytes(readout)
    return seeds


def sim_control_corpus():
    sessions = {
        "swipe": "swipe 0 1234567 14:07\nstate\n",
        "swipe-hex-code": "swipe 0x92 0 09:31\n",
        "swipe-now": "swipe 32 42\n",
        "faults": "fault silence 2\nfault garbage\nfault wrong-ack 1\nfault truncate 3\nfault none\nstate\n",
        "quit": "state\nquit\nstate\n",
        "bad-swipes": "swipe\nswipe 256 1\nswipe 0 16777216\nswipe 0 1 24:00\nswipe 0 1 12:60\nswipe -1 1\n",
        "bad-faults": "fault\nfault bogus\nfault none -1\nfault none 1000001\nfault none 1 2\n",
        "bad-words": "\nstate x\nreboot\n  \t\n",
        "non-ascii-card": "swipe 0 \xe9\n",
    }
    return {name: value.encode("utf-8") for name, value in sessions.items()}


# --- network commands ---------------------------------------------------------------

# RFC 8032's first test vector, whose private half is published: the fuzz
# target holds its public half, so these requests verify.
SEED_KEY = ("-----BEGIN PRIVATE KEY-----\n"
            "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
            "-----END PRIVATE KEY-----\n")


def canonical(value):
    """The canonical form the unit signs and checks: sorted, no spaces, UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def ed25519_sign(message):
    with tempfile.TemporaryDirectory() as folder:
        key = pathlib.Path(folder) / "seed.key"
        key.write_text(SEED_KEY)
        key.chmod(0o600)
        # OpenSSL 3.0 signs Ed25519 in one go, so from a file, not a pipe.
        signed = pathlib.Path(folder) / "message"
        signed.write_bytes(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(signed)],
                              capture_output=True, check=True).stdout


def remote_request(op, args, client="central-1", request_id="7d0c5b2e-1", issued_at="2026-12-19T10:15:00Z", sign=True):
    request = {"v": 1, "client": client, "id": request_id, "site": "north-7", "issued_at": issued_at, "op": op,
               "args": args}
    signature = ed25519_sign(b"qelhost request v1\n" + canonical(request)) if sign else bytes(64)
    request["sig"] = base64.b64encode(signature).decode("ascii")
    return request


def remote_request_corpus():
    card = {"card_id": 1, "card_number": "0012345678", "end_date": "2027-12-31", "doors": [17]}
    good = {
        "door-open": remote_request("door.open", {"doors": [17, 18]}),
        "cards-put": remote_request("cards.put", {"cards": [card, dict(card, card_id=2, doors="all")], "wait_s": 30}),
        "cards-delete": remote_request("cards.delete", {"cards": [{"card_id": 1}, {"card_id": 2, "doors": [18]}]}),
        "cards-sync": remote_request("cards.sync", {"doors": "all", "wait_s": 0}),
        "cards-status": remote_request("cards.status", {}, issued_at="2026-12-19T10:15:00.250Z"),
        "status": remote_request("status", {}, client="C.2_x", request_id="urn:uuid:1"),
        "escapes": remote_request("cards.put", {"cards": [dict(card, card_number="caf\u00e9 \"\\\n\u0001")]}),
    }
    seeds = {name: canonical(value) for name, value in good.items()}
    seeds["door-open-spaced"] = json.dumps(good["door-open"], indent=2).encode("utf-8")
    bad = {
        "unsigned": remote_request("door.open", {"doors": [17]}, sign=False),
        "bad-args": remote_request("door.open", {"doors": [17, 17, "all"], "wait_s": 1.5}),
        "bad-cards": remote_request("cards.put", {"cards": [{"card_id": 0}, {"card_id": "x", "pin": 1}, 5]}),
        "unknown-op": remote_request("door.close", {}),
        "bad-time": remote_request("status", {}, issued_at="2026-02-29T10:15:00Z"),
        "bad-client": remote_request("status", {}, client="../x"),
    }
    seeds.update({name: canonical(value) for name, value in bad.items()})
    seeds["duplicate-name"] = b'{"v":1,"v":1}'
    seeds["comment"] = seeds["status"][:-1] + b"/* x */}"
    seeds["not-an-object"] = b"[1,2]"
    seeds["cut-short"] = seeds["cards-put"][:40]
    seeds["empty"] = b""
    return seeds


def main():
    corpora = {
        "config_fuzz": config_corpus(),
        "control_line_fuzz": control_line_corpus(),
        "device_io_control_fuzz": device_io_control_corpus(),
        "file_cache_fuzz": file_cache_corpus(),
        "import_fuzz": import_corpus(),
        "init_setting_fuzz": init_setting_corpus(),
        "process_fuzz": process_corpus(),
        "remote_request_fuzz": remote_request_corpus(),
        "sim_control_fuzz": sim_control_corpus(),
        "sim_fuzz": sim_corpus(),
    }
    for target, seeds in corpora.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
