#pragma once
// The operator's commands of the binary: zarvo-web backup | restore | images.
#include <string>
#include <vector>

namespace zarvo::server {

// The arguments (after the program name) name one of the commands.
bool isToolCommand(const std::vector<std::string>& args);

// Runs the command `tool` with the arguments after it; returns the exit status (2 for a
// wrong use, with the usage on stderr). Settings come as for serving (the environment
// and --settings FILE); the session key is not needed.
int runTool(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& env);

}  // namespace zarvo::server
