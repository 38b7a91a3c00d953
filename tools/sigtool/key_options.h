// --key and --key-string of the commands that write or read signature
// files: the record-cipher settings, this build's values by default.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/signatures/record_cipher.h"
#include "engine/signatures/signature_format.h"

namespace varnoq::sigtool {

struct KeyOptions {
    std::string keyHex;
    std::optional<std::string> keyString;

    void add(CLI::App &app) {
        app.add_option("--key", keyHex, "default key of the record cipher, 32 hex digits (two DES keys)");
        app.add_option("--key-string", keyString, "key string mixed into the record pad");
    }

    // Nullopt (after a message) for a key that is malformed or weak.
    std::optional<sigfile::Keys> resolve(const char *command) const {
        sigfile::Keys keys;
        if (!keyHex.empty()) {
            const auto key = parseRecordKey(keyHex);
            if (!key) {
                std::fprintf(stderr, "varnoq-sigtool %s: --key needs exactly 32 hex digits\n", command);
                return std::nullopt;
            }
            if (!isUsableRecordKey(*key)) {
                std::fprintf(stderr,
                             "varnoq-sigtool %s: --key has a weak or semi-weak DES half, or equal halves\n", command);
                return std::nullopt;
            }
            keys.key = *key;
        }
        if (keyString) keys.keyString = *keyString;
        return keys;
    }
};

// Nullopt to go on; else the exit code (0 after --help, 2 for a usage
// error, with CLI11's message printed). CLI11 takes the arguments last first.
inline std::optional<int> parseArguments(CLI::App &app, const std::vector<std::string> &args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

}  // namespace varnoq::sigtool
