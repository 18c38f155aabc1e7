#pragma once
// The port file ".cache/api_port.json" (relative to the working folder): {"port": <number>}.
#include <filesystem>
#include <string>
#include <vector>

namespace calderix::api {

inline constexpr int DEFAULT_API_PORT = 5295;
// The ports the port dialog and the port file take.
inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;

std::filesystem::path api_port_file();

// Sees every change of the file (it is parsed again when a stat says it changed); a whole
// number from kMinPort to kMaxPort is taken; anything else (missing, unreadable, a text, a
// fraction, true, out of range) gives DEFAULT_API_PORT.
int get_api_port();

// Why the file as it is now gives DEFAULT_API_PORT though it holds something ("port: \"five\" is
// not a port number", or why the file could not be read); empty when it does not.
std::vector<std::string> api_port_problems();

// Writes {"port": port} on one line (no range check); false on any failure.
bool set_api_port(int port);

}  // namespace calderix::api
