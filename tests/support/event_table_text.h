#pragma once

// The event table's CREATE TABLE text as the tests expect it, written out
// here rather than taken from the mapping so that a change there shows.
constexpr char kEventTableCreateText[] =
    "CREATE TABLE \"hxwpa31_event\" (\n"
    "  \"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "  \"data_id\" INTEGER NOT NULL,\n"
    "  \"EventTime\" DATETIME NULL,\n"
    "  \"ReaderChannel\" INTEGER NOT NULL,\n"
    "  \"EventType\" INTEGER NOT NULL,\n"
    "  \"CardNo\" varchar(20) NOT NULL,\n"
    "  \"Reason\" varchar(20) NOT NULL)";
