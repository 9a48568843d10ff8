/*
 * Builds the line of one logged call in memory and appends it to the log file in a single step at
 * the end. The constructor settles from the environment whether a log is wanted; when it is not,
 * m_path stays null and the later calls do nothing. Fields stand in the order they were added, and
 * write() comes last, since it adds the status and the newline.
 */
#include "call_log.h"

#include "visa_status.h"

#include <cstdio>
#include <cstdlib>

std::string hexBytes(std::string_view bytes)
{
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Made unsigned first: where char is signed, a byte such as 0xFF would shift to a negative
        // index.
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

CallLogLine::CallLogLine(LogVariable logVariable, std::string_view operation)
{
    const char* path = logVariable.name != nullptr ? std::getenv(logVariable.name) : nullptr;
    // Only an unset variable falls back to the former name; one set to an empty string turns the
    // log off.
    if (path == nullptr && logVariable.formerName != nullptr) {
        path = std::getenv(logVariable.formerName);
    }
    if (path != nullptr && *path != '\0') {
        m_path = path;
        m_text = operation;
    }
}

CallLogLine& CallLogLine::number(std::string_view key, unsigned long long value)
{
    if (m_path == nullptr) {
        return *this;
    }
    m_text.append(" ").append(key).append("=").append(std::to_string(value));
    return *this;
}

CallLogLine& CallLogLine::hex(std::string_view key, std::string_view bytes)
{
    if (m_path == nullptr) {
        return *this;
    }
    m_text.append(" ").append(key).append("=").append(hexBytes(bytes));
    return *this;
}

CallLogLine& CallLogLine::word(std::string_view key, std::string_view name)
{
    if (m_path == nullptr) {
        return *this;
    }
    m_text.append(" ").append(key).append("=");
    for (const char c : name) {
        m_text.push_back(c == ' ' ? '-' : c);
    }
    return *this;
}

void CallLogLine::write(ViStatus status)
{
    if (m_path == nullptr) {
        return;
    }
    m_text.append(" status=").append(statusName(status)).append("\n");
    // Opened and closed per line, so the log is whole even when the process is killed.
    if (std::FILE* file = std::fopen(m_path, "ab")) {
        std::fwrite(m_text.data(), 1, m_text.size(), file);
        std::fclose(file);
    }
}
