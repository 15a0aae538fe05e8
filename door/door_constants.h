#pragma once

// The door's names that the plug-in and the host must spell alike: the
// device type a configuration asks for, the keys the door reads from its
// settings, and the cache keys it writes (each the device's data id followed
// by a suffix; the block itself is kept under the bare data id). Plug-in
// code: nothing here may come from the host.
namespace door_constants {

// DeviceType() of a door, and the "type" of a door in the host's
// configuration.
inline constexpr char kDeviceType[] = "doortavo";

// settings: {"appSetting": {"doorId": <bus address>, "diId": <contact input, from 1>}}
inline constexpr char kAppSetting[] = "appSetting";
inline constexpr char kDoorId[] = "doorId";
inline constexpr char kDiId[] = "diId";

// The reasons of the door contact's transitions: the events the unit
// stamps with its own clock, where a swipe bears its controller's.
inline constexpr char kOpeningReason[] = "开关门记录-开启";
inline constexpr char kClosingReason[] = "开关门记录-关闭";

// The control requests DeviceIoControl tells apart, by code; any other
// code reports how the controller took the request before it.
inline constexpr int kOpenDoorCode = 320;
inline constexpr int kIgnoredCode = 322;
inline constexpr int kAddCardCode = 324;
inline constexpr int kDeleteCardCode = 326;
inline constexpr int kReportCode = 0;
// The pause the device makes between the sends of a request.
inline constexpr int kSendDelayMs = 150;
// A door opening: {"signal_id": "141600010010", "SetValue": "1"} (or "2").
inline constexpr char kSignalIdKey[] = "signal_id";
inline constexpr char kSetValueKey[] = "SetValue";
inline constexpr char kDoorSignalId[] = "141600010010";
// A card addition: {"<card id>": {"CardNumber": "...", "EndDate": "YYYY-MM-DD"}};
// a deletion: {"<card id>": null}.
inline constexpr char kCardNumberKey[] = "CardNumber";
inline constexpr char kEndDateKey[] = "EndDate";

// The door contact's last reading, stamped anew at every round like the block.
inline constexpr char kDoorStatusSuffix[] = ":door_status";
// The JSON reports on this run (door/door_tavo.h, door/clock_sanity.h).
inline constexpr char kStoreHealthSuffix[] = ":store_health";
inline constexpr char kClockHealthSuffix[] = ":clock_health";

// Door events waiting for the store are kept beside the event database, in
// "<database file>.door-<data_id>.spool" (door/door_event_spool.h).
inline constexpr char kSpoolInfix[] = ".door-";
inline constexpr char kSpoolSuffix[] = ".spool";

}  // namespace door_constants
