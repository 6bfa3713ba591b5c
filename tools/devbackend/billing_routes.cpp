// Billing plans and actions (plan change, auto-renew, coupons) and the referral summary.
#include "body_checks.h"
#include "dev_backend.h"

#include <regex>

namespace devbackend {

namespace {

// The auto-renew switches take no body; an empty object is tolerated.
bool checkNoBody(const httplib::Request &req, httplib::Response &res) {
    // True for an empty body and for one of nothing but white space.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return true;
    }
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so it falls through to the 400 below.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object() && body.empty()) {
        return true;
    }
    DevBackend::sendError(res, 400, "This request takes no body.");
    return false;
}

// The type test comes first because get<std::string> throws on any other type. Lower case is
// allowed, since applyCoupon ignores case.
bool isCouponText(const Json &value) {
    static const std::regex pattern("^[A-Za-z0-9_-]{1,32}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

} // namespace

// The handlers refer to the backend and its billing store directly, so both must outlive the
// routes.
void registerBillingRoutes(Routes &routes, DevBackend &backend) {
    BillingStore &billing = backend.billing();

    routes.get("/billing/plans", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            // The list depends on the user: each plan is marked as current, an upgrade or a
            // downgrade from the user's own plan.
            DevBackend::sendJson(res, 200, billing.plans(user->id));
        }
    });

    routes.post("/billing/plan", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        // The null test must come first, since checkFields is given the dereferenced body.
        if (!body || !checkFields(*body, {{"plan_tier", isNonEmptyText, true, "a plan id"}}, res)) {
            return;
        }
        const std::string tier = (*body)["plan_tier"];
        // Points into the static catalogue, so it stays valid for the whole request and needs no
        // freeing.
        const PlanSpec *target = BillingStore::plan(tier);
        if (!target) {
            return DevBackend::sendError(res, 400, "Unknown plan \"" + tier + "\".");
        }
        // Tests whether a price exists, not its value: Free has a price of 0.0 and gets through,
        // while Enterprise has none and is refused.
        if (!target->priceMonthlyUsd) {
            return DevBackend::sendError(res, 400, "The " + target->displayName + " plan is sold through sales. Contact sales to change to it.");
        }
        // The plan itself does not change here. A user on Pro who asks for Team gets a status with
        // plan_tier still "pro" and pending_upgrade_plan_tier "team". The status is read after the
        // request, so the answer already shows this.
        switch (billing.requestPlan(user->id, *target)) {
        case BillingStore::PlanResult::Unchanged:
            return DevBackend::sendError(res, 409, "You are already on the " + target->displayName + " plan.");
        case BillingStore::PlanResult::Upgraded:
            return DevBackend::sendJson(res, 200, Json{{"message", "Upgrade requested."}, {"billing", billing.status(user->id)}});
        case BillingStore::PlanResult::Downgraded:
            return DevBackend::sendJson(res, 200, Json{{"message", "Downgrade scheduled."}, {"billing", billing.status(user->id)}});
        }
    });

    for (const auto &[path, on] : {std::pair{"/billing/auto-renew/enable", true}, std::pair{"/billing/auto-renew/cancel", false}}) {
        // Copied and captured by value: `on` names an element of a temporary list that is gone by
        // the time a request arrives.
        const bool enable = on;
        routes.post(path, [&billing, &backend, enable](const httplib::Request &req, httplib::Response &res) {
            const auto user = backend.requireUser(req, res);
            // The user is checked before the body, so a request without a valid session never
            // reaches the body check. checkNoBody has written its own error when it returns false.
            if (!user || !checkNoBody(req, res)) {
                return;
            }
            // Sets a value rather than flipping it, so repeating a request is harmless and answers
            // 200 again.
            billing.setAutoRenew(user->id, enable);
            DevBackend::sendJson(res, 200,
                                 Json{{"message", enable ? "Auto-renew enabled." : "Auto-renew cancelled."},
                                      {"billing", billing.status(user->id)}});
        });
    }

    routes.post("/billing/coupon", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body ||
            !checkFields(*body, {{"code", isCouponText, true, "1 to 32 letters, digits, hyphens or underscores"}}, res)) {
            return;
        }
        // Text that does not fit the pattern has been refused by now, so a 404 means a well-formed
        // code that is not in the coupon list.
        switch (billing.applyCoupon(user->id, (*body)["code"])) {
        case BillingStore::CouponResult::Unknown:
            return DevBackend::sendError(res, 404, "Coupon not found.");
        case BillingStore::CouponResult::Expired:
            return DevBackend::sendError(res, 400, "This coupon has expired.");
        case BillingStore::CouponResult::FreePlan:
            return DevBackend::sendError(res, 400, "Coupons apply to paid plans only.");
        case BillingStore::CouponResult::Applied:
            return DevBackend::sendJson(res, 200, Json{{"message", "Coupon applied."}, {"billing", billing.status(user->id)}});
        }
    });

    routes.get("/referrals/me", [&](const httplib::Request &req, httplib::Response &res) {
        // The first request also creates the user's referral code; until some call has done so,
        // nobody can sign up with it.
        if (const auto user = backend.requireUser(req, res)) {
            DevBackend::sendJson(res, 200, billing.referrals(user->id));
        }
    });
}

} // namespace devbackend
