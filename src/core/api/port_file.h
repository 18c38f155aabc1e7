#pragma once
// The port file ".cache/api_port.json" (relative to the working folder): {"port": <number>}.
#include <filesystem>
#include <string>
#include <vector>

namespace calderix::api {

inline constexpr int DEFAULT_API_PORT = 5295;

std::filesystem::path api_port_file();

// Sees every change of the file (it is parsed again when a stat says it changed); a text of digits converts, a fractional number is cut to
// its whole part; anything missing, unreadable or unconvertible gives DEFAULT_API_PORT.
int get_api_port();

// Why the file as it is now gives DEFAULT_API_PORT though it holds something ("port: \"five\" is
// not a port number", or why the file could not be read); empty when it does not.
std::vector<std::string> api_port_problems();

// Writes {"port": port} on one line (no range check); false on any failure.
bool set_api_port(int port);

}  // namespace calderix::api
