// switchsim's one argument parser (see arguments.h).
#include "sim/switchsim/arguments.h"

namespace switchsim {

namespace {

// Exact match only: an abbreviation such as "--ser" finds no option.
const OptionSpec* find_option(const CommandLine& line, const std::string& name)
{
    for (const OptionSpec& option : line.options)
        if (name == option.name)
            return &option;
    return nullptr;
}

}  // namespace

// True for flags and options with values alike, since both are kept in `given`.
bool Arguments::has(const std::string& name) const
{
    for (const auto& entry : given)
        if (entry.first == name)
            return true;
    return false;
}

// Every entry is visited and the last match kept, so "--jobs 1 --jobs=3" yields "3"; a flag yields
// "".
std::string Arguments::value(const std::string& name) const
{
    std::string found;
    for (const auto& entry : given)
        if (entry.first == name)
            found = entry.second;
    return found;
}

bool parse_arguments(const std::vector<std::string>& args, const CommandLine& line, Arguments* out,
                     std::string* error)
{
    *out = Arguments{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.empty() && a[0] == '-') {
            const size_t eq = a.find('=');
            // The name is the part before '='; without '=' it is the whole word, so "-" alone is
            // looked up as "-".
            const OptionSpec* option = find_option(line, a.substr(0, eq));
            // A flag with "=..." is no flag: it is an unknown word, as before options had values.
            if (option != nullptr && option->needs != nullptr) {
                if (eq != std::string::npos) {
                    out->given.emplace_back(option->name, a.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    // The next word is taken as the value even when it starts with '-', so
                    // "--serial --force" sets the serial to "--force".
                    out->given.emplace_back(option->name, args[++i]);
                } else {
                    *error = a + " needs " + option->needs;
                    return false;
                }
                continue;
            }
            if (option != nullptr && eq == std::string::npos) {
                out->given.emplace_back(option->name, "");
                continue;
            }
            if (!line.dashes_are_words) {
                *error = "unknown option '" + a + "'";
                return false;
            }
        }
        // Only words count against max_words; options and flags never do.
        if (out->words.size() >= line.max_words) {
            *error = "unexpected argument '" + a + "'";
            return false;
        }
        out->words.push_back(a);
    }
    return true;
}

}  // namespace switchsim
