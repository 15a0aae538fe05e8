#pragma once

// Texts of door events and of the save's printed lines, as the tests expect
// them, written out here rather than taken from the device.
inline constexpr char kOpening[] = "开关门记录-开启";
inline constexpr char kClosing[] = "开关门记录-关闭";
inline constexpr char kStoreLine[] = "SaveDoorEvent odb::exception:";
