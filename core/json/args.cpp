/*
 * Composes the reply text for an argument that could not be read. The two reason functions supply
 * the part after the colon and invalid_args puts the key and command before it, so a missing-key
 * reply names both twice.
 */
#include "core/json/args.h"

namespace json::args::detail {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace json::args::detail
