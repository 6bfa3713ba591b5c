#include "features/referrals/providers/referrals_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/text_form_failure.h"

namespace tarnvale {

const state::AsyncProvider<ReferralSummary> referralSummaryProvider(
    "referralSummaryProvider",
    [](state::Ref &ref) -> QCoro::Task<ReferralSummary> {
        // The card prints a failure in its text form.
        return keepTextForm([](std::shared_ptr<ApiClient> api) -> QCoro::Task<ReferralSummary> {
            co_return ReferralSummary::fromJson(co_await api->get(QStringLiteral("/referrals/me")));
        }(ref.watch(apiClientProvider)));
    },
    true);

} // namespace tarnvale
