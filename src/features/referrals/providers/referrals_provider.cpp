/*
 * Defines the provider that fetches the referral summary through the API client and parses the
 * reply.
 */
#include "features/referrals/providers/referrals_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/text_form_failure.h"
#include "core/state/account_session.h"

namespace tarnvale {

const state::AsyncProvider<ReferralSummary> referralSummaryProvider(
    "referralSummaryProvider",
    [](state::Ref &ref) -> QCoro::Task<ReferralSummary> {
        // The value itself is not used: watching it ties the summary to the session, so one
        // account's code is not kept for the next.
        ref.watch(accountSessionProvider);
        // The card prints a failure in its text form.
        return keepTextForm([](std::shared_ptr<ApiClient> api) -> QCoro::Task<ReferralSummary> {
            // The client is a parameter, not a capture: the coroutine frame keeps its own pointer,
            // while the lambda object is gone before the request ends.
            co_return ReferralSummary::fromJson(co_await api->get(QStringLiteral("/referrals/me")));
        }(ref.watch(apiClientProvider)));
    },
    true);

} // namespace tarnvale
