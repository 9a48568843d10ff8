// Queries through the kernel's usbtmc driver, a USBTMC host no one here wrote: what it reads
// from the emulated instrument is what a real device must give any host.
#pragma once

#include <string>

struct PeerAnswer {
    std::string bytes;
    std::string error; // empty when the query went out and an answer came back
};

// Writes the command and a line feed to the device node, then reads until the answer ends in
// a line feed, as programs on /dev/usbtmc* do.
PeerAnswer queryThroughKernel(const std::string& node, const std::string& command);

// The same on a node a program already holds open.
PeerAnswer queryOpenNode(int fd, const std::string& command);
