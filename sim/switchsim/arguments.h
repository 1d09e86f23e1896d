// switchsim's command lines, parsed one way for every command: an option with a value as
// `--name VALUE` or `--name=VALUE`, a flag as `--name`, anywhere among the command's words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace switchsim {

struct OptionSpec {
    const char* name;  // "--serial"
    // For an option with a value, what its message says is missing ("a value" in "--serial needs
    // a value"); null for a flag.
    const char* needs;
};

struct CommandLine {
    std::vector<OptionSpec> options;
    // Other words starting with '-': "unknown option" (false), or words of the command (true)
    // that the command itself judges (an environment entry, a register name).
    bool dashes_are_words = false;
    // More words than this are an "unexpected argument".
    size_t max_words = static_cast<size_t>(-1);
};

struct Arguments {
    std::vector<std::string> words;  // the words that are no options, in order
    std::vector<std::pair<std::string, std::string>> given;  // options and flags, in order

    bool has(const std::string& name) const;
    // The value given last; "" when the option was not given.
    std::string value(const std::string& name) const;
};

// False with the message for the command's usage error when the command line is wrong.
bool parse_arguments(const std::vector<std::string>& args, const CommandLine& line, Arguments* out,
                     std::string* error);

}  // namespace switchsim
