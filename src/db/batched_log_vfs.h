// A SQLite file system (VFS) that gathers a commit's write-ahead log writes into one write call.
//
// SQLite writes each frame of a commit to the log as two calls (the frame's header, then its
// page), so a commit of 60 pages costs 120 system calls, and on a virtual machine the calls cost
// more than the copying. Through this file system the contiguous writes to a log file are kept in
// memory and handed to the file in one call when the commit frame's page arrives, before SQLite
// publishes the commit to other connections; they are sent first, too, whenever anything else
// touches the log (a read, a sync, a truncation, its size, closing it), before the database file's
// shared-memory barrier and locks, and once 1 MiB is held. Readers, checkpoints and a crash of the
// process therefore meet the log exactly as the default file system leaves it: a commit's frames
// are in the file by the time the commit returns.
//
// Every other file, and everything but the log's writes, passes straight to the file system SQLite
// uses by default at the time of the call.
#pragma once

namespace db::sqlite {

// Registers the file system on first use (never as the default) and returns its name, for
// sqlite3_open_v2's zVfs.
const char* batched_log_vfs();

}  // namespace db::sqlite
