// How the guest's checks report: one line per check for the host to show, and the counts for
// the result line.
#pragma once

#include <chrono>
#include <string>

// Printed with every check, e.g. "high speed".
void setCheckContext(const std::string& context);

void check(const std::string& name, bool passed, const std::string& detail = {});
int checksRun();
int checksFailed();

// The text in quotes with its line feeds visible, cut short when long.
std::string shownText(const std::string& text);
std::string milliseconds(std::chrono::steady_clock::duration duration);
