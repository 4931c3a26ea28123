// Names of temporary files and directories, made in one place so that every
// clean-up that looks for them (by prefix, by the pid after it, by a mark in
// the name) knows their one form. {pid} is this process's id, {ns} the wall
// clock in nanoseconds since 1970 in decimal ("0" before it), never the same
// twice in one process. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace util::temp_name {

// "{prefix}{pid}-{ns}{suffix}": of this process, which util::pid_name reads back.
std::string owned(std::string_view prefix, std::string_view suffix = {});

// "{prefix}{ns}": for a name only one process at a time makes (under a lock).
std::string stamped(std::string_view prefix);

// {ns} alone.
std::string nanos();

}  // namespace util::temp_name
