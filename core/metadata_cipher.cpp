/*
 * Runs an RC4 key stream through a per-byte cipher that folds every plain byte into a feedback
 * byte. The constructor schedules the key and draws one byte to seed that feedback. Each object
 * then carries its stream state from call to call, so buffers must be deciphered in the same order
 * they were enciphered. The static forms use a fresh object for each call.
 */
#include "core/metadata_cipher.h"

#include <utility>

namespace kyr::core {

MetadataCipher::MetadataCipher(std::string_view key, int rounds) : m_rounds(rounds < 1 ? 1 : rounds) {
    if (key.empty()) key = kDefaultKey;
    for (int k = 0; k < 256; ++k) m_s[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    size_t i = 0;
    for (int k = 0; k < 256; ++k) {
        // The index i wraps through the key, so a key shorter than 256 bytes is repeated across
        // the schedule.
        j = static_cast<uint8_t>(j + m_s[k] + static_cast<uint8_t>(key[i]));
        std::swap(m_s[k], m_s[j]);
        i = (i + 1) % key.size();
    }
    m_i = 0;
    m_j = 0;
    m_feedback = Next();  // the first key-stream byte seeds the feedback, it never touches data
    m_a.resize(static_cast<size_t>(m_rounds));
    m_b.resize(static_cast<size_t>(m_rounds));
}

uint8_t MetadataCipher::Next() {
    m_i = static_cast<uint8_t>(m_i + 1);
    m_j = static_cast<uint8_t>(m_j + m_s[m_i]);
    std::swap(m_s[m_i], m_s[m_j]);
    return m_s[static_cast<uint8_t>(m_s[m_i] + m_s[m_j])];
}

void MetadataCipher::EncipherInPlace(uint8_t* bytes, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        m_feedback ^= bytes[n];
        uint8_t c = static_cast<uint8_t>(Next() ^ m_feedback);
        c = static_cast<uint8_t>(c + Next());
        for (int r = 1; r < m_rounds; ++r) {
            c ^= Next();
            c = static_cast<uint8_t>(c + Next());
        }
        bytes[n] = c;
    }
}

// Deciphering draws every round's pair of key-stream bytes first, in the order Encipher consumes
// them. It then undoes the rounds from the last to the first and folds the recovered plain byte
// into the feedback, as Encipher does.
void MetadataCipher::DecipherInPlace(uint8_t* bytes, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        for (int r = 0; r < m_rounds; ++r) {
            m_a[r] = Next();
            m_b[r] = Next();
        }
        uint8_t c = bytes[n];
        for (int r = m_rounds - 1; r >= 1; --r) c = static_cast<uint8_t>(c - m_b[r]) ^ m_a[r];
        // This inverts round 0, c = (k1 ^ feedback) + k2: subtract k2, then XOR with k1 and the
        // feedback.
        const uint8_t p = static_cast<uint8_t>(m_a[0] ^ m_feedback ^ static_cast<uint8_t>(c - m_b[0]));
        bytes[n] = p;
        m_feedback ^= p;
    }
}

std::vector<uint8_t> MetadataCipher::Encipher(const std::vector<uint8_t>& plain, std::string_view key) {
    std::vector<uint8_t> out = plain;
    MetadataCipher(key).EncipherInPlace(out.data(), out.size());
    return out;
}

std::vector<uint8_t> MetadataCipher::Decipher(const std::vector<uint8_t>& cipher, std::string_view key) {
    std::vector<uint8_t> out = cipher;
    MetadataCipher(key).DecipherInPlace(out.data(), out.size());
    return out;
}

}  // namespace kyr::core
