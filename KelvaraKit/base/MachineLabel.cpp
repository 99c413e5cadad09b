/*
 * Hashes the first line of a file and gives the start of the digest in hex, or a fixed word when
 * the line is empty or the hash fails.
 */
#include "MachineLabel.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace kelvara {

std::string machineLabel(const std::string& machineIdFile) {
    std::ifstream in(machineIdFile);
    std::string id;
    std::getline(in, id);
    if (id.empty())
        return "unknown";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(id.data(), id.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return "unknown";
    std::string hex;
    // Six bytes at two digits each; the padding keeps 0x0a as "0a".
    for (unsigned int i = 0; i < 6 && i < size; ++i) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        hex += pair.data();
    }
    return hex;
}

}  // namespace kelvara
