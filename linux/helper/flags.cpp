/*
 * Keeps a command's flags in one map from name to definition and value. The add functions must run
 * first, because parse refuses names that are not in the map; parse then fills in the values and
 * keeps the remaining arguments for the caller. Values are stored as text, booleans as "true" or
 * "false", and the getters read them from there.
 */
#include "flags.h"

#include "text.h"

namespace tarnvale::helper {

namespace {

// Accepts just the listed spellings, so "yes" or "tRUE" fails, and `out` then keeps its old value.
bool parseBool(const std::string &v, bool &out)
{
    static const char *const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char *const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char *y : yes)
        if (v == y) return out = true, true;
    for (const char *n : no)
        if (v == n) return out = false, true;
    return false;
}

} // namespace

void FlagSet::addText(const std::string &name, std::string help)
{
    flags_[name] = Flag{false, std::move(help), {}, false};
}

void FlagSet::addBool(const std::string &name, std::string help)
{
    flags_[name] = Flag{true, std::move(help), "false", false};
}

void FlagSet::printUsage(std::ostream &err) const
{
    err << "usage: tarnvale_linux_helper " << command_ << (flags_.empty() ? "" : " [flags]") << '\n';
    for (const auto &[name, flag] : flags_) {
        err << "  --" << name << (flag.isBool ? "" : " string") << '\n';
        err << "        " << flag.help << '\n';
    }
    err.flush();
}

Status FlagSet::fail(std::string message, std::ostream &err) const
{
    err << command_ << ": " << message << '\n';
    printUsage(err);
    return Error(command_ + ": " + message);
}

Status FlagSet::parse(const std::vector<std::string> &args, std::ostream &err)
{
    rest_.clear();
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // An empty argument or a lone "-" is no flag, so it ends the parsing and stays in the
        // rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") {
            ++i;
            break;
        }
        // One or two dashes are removed. "---x" leaves "-x" and "-=v" leaves "=v", and both are
        // refused below.
        std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return fail("bad flag syntax: " + quote(arg), err);

        std::string name = body;
        std::string value;
        bool hasValue = false;
        // The first '=' splits: "--a=b=c" gives the name "a" and the value "b=c", while "--a="
        // gives an empty value that still counts as present.
        if (const size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Reached only when the command has not defined the name itself, so its own "h" or
            // "help" flag would win.
            if (name == "help" || name == "h") {
                err << command_ << ": help requested\n";
                printUsage(err);
                return Error(command_ + ": help requested");
            }
            return fail("flag provided but not defined: --" + name, err);
        }
        Flag &flag = it->second;
        if (flag.isBool) {
            // A boolean does not look at the next argument: "--x false" sets x to true, and
            // "false" ends the parsing as the first remaining argument.
            bool b = true;
            if (hasValue && !parseBool(value, b))
                return fail("invalid boolean value " + quote(value) + " for --" + name, err);
            flag.value = b ? "true" : "false";
        } else {
            if (!hasValue) {
                // The next argument is taken as it stands, even if it begins with a dash.
                if (i + 1 >= args.size()) return fail("flag needs an argument: --" + name, err);
                value = args[++i];
            }
            flag.value = value;
        }
        flag.set = true;
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return std::nullopt;
}

std::string FlagSet::text(const std::string &name) const
{
    auto it = flags_.find(name);
    return it == flags_.end() ? std::string{} : it->second.value;
}

bool FlagSet::boolean(const std::string &name) const
{
    auto it = flags_.find(name);
    return it != flags_.end() && it->second.value == "true";
}

} // namespace tarnvale::helper
