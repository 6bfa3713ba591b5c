/*
 * Checks a request body against an endpoint's field table in two passes: first each key the body
 * has, then each required key it lacks. The first problem found is answered with a 400, so a
 * caller that gets false must return without answering again.
 */
#include "body_checks.h"

#include <algorithm>

namespace devbackend {

bool checkFields(const Json &body, const std::vector<Field> &fields, httplib::Response &res) {
    if (!body.is_object()) {
        DevBackend::sendError(res, 400, "Body must be a JSON object.");
        return false;
    }
    for (const auto &[key, value] : body.items()) {
        const auto known = std::find_if(fields.begin(), fields.end(), [&](const Field &f) { return key == f.key; });
        if (known == fields.end()) {
            DevBackend::sendError(res, 400, "Unknown field \"" + key + "\".");
            return false;
        }
        if (!known->check(value)) {
            DevBackend::sendError(res, 400, "\"" + key + "\" must be " + known->what + ".");
            return false;
        }
    }
    // An explicit null counts as present here; refusing it is left to the field's own check.
    for (const Field &f : fields) {
        if (f.required && !body.contains(f.key)) {
            DevBackend::sendError(res, 400, std::string("\"") + f.key + "\" is required.");
            return false;
        }
    }
    return true;
}

} // namespace devbackend
