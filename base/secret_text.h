#pragma once
// A password held in memory only: one buffer of its own, wiped with SecureZeroMemory when the
// text is replaced, moved out or destroyed. Never copied implicitly, never formatted into a log.
#include <windows.h>

#include <string>
#include <vector>

namespace kyr {

class SecretText {
public:
    SecretText() = default;
    SecretText(const wchar_t* text, size_t chars) { Assign(text, chars); }
    // Takes the text and wipes the caller's string (its whole buffer, small-string space included).
    explicit SecretText(std::wstring&& text) { Take(text); }
    ~SecretText() { Wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept : m_buffer(std::move(other.m_buffer)) { other.m_buffer.clear(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            Wipe();
            m_buffer = std::move(other.m_buffer);
            other.m_buffer.clear();
        }
        return *this;
    }

    void Assign(const wchar_t* text, size_t chars) {
        Wipe();
        m_buffer.reserve(chars + 1);  // one allocation: no stale copy left behind by growth
        m_buffer.assign(text, text + chars);
        m_buffer.push_back(L'\0');
    }
    void Take(std::wstring& text) {
        Assign(text.data(), text.size());
        WipeString(text);
    }
    // Zeroes the buffer and forgets the text.
    void Wipe() {
        if (!m_buffer.empty()) ::SecureZeroMemory(m_buffer.data(), m_buffer.capacity() * sizeof(wchar_t));
        m_buffer.clear();
    }
    // Zero-terminated text, valid until the next change; "" when empty.
    const wchar_t* c_str() const { return m_buffer.empty() ? L"" : m_buffer.data(); }
    size_t size() const { return m_buffer.empty() ? 0 : m_buffer.size() - 1; }
    bool empty() const { return size() == 0; }

    // Zeroes a string's whole buffer and empties it.
    static void WipeString(std::wstring& text) {
        if (text.capacity()) ::SecureZeroMemory(text.data(), (text.capacity() + 1) * sizeof(wchar_t));
        text.clear();
    }

private:
    std::vector<wchar_t> m_buffer;
};

}  // namespace kyr
