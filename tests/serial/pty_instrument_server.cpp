// The emulated serial instrument for programs that are not C++ (the PyVISA tables): prints its
// pty's path, then takes commands on standard input, one a line, until it closes:
//   line         prints "rate=<output rate> cflag=<octal> iflag=<octal> start=<n> stop=<n>"
//   received     prints every byte the session sent, in hex ("-" for none)
//   send <hex>   puts the bytes onto the line
//   mute         stops answering
//   hangup       closes the master side, as an unplugged adapter goes
#include "pty_instrument.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += kDigits[value >> 4];
        text += kDigits[value & 15];
    }
    return text.empty() ? "-" : text;
}

std::string unhex(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace

int main()
{
    PtyInstrument pty;
    std::cout << pty.path() << std::endl;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "line") {
            const termios line = pty.line();
            std::printf("rate=%u cflag=%o iflag=%o start=%u stop=%u\n", pty.outputRate(),
                        line.c_cflag, line.c_iflag, line.c_cc[VSTART], line.c_cc[VSTOP]);
            std::fflush(stdout);
        } else if (command == "received") {
            std::cout << hex(pty.received()) << std::endl;
        } else if (command.starts_with("send ")) {
            pty.send(unhex(command.substr(5)));
            std::cout << "sent" << std::endl;
        } else if (command == "mute") {
            pty.mute();
            std::cout << "muted" << std::endl;
        } else if (command == "hangup") {
            pty.hangUp();
            std::cout << "hung up" << std::endl;
        }
    }
    return 0;
}
