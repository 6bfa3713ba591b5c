/*
 * Fetches the account's billing record through the API client and parses it, tied to the account
 * session by a watch.
 */
#include "features/billing/providers/billing_status_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/text_form_failure.h"
#include "core/state/account_session.h"

namespace tarnvale {

const state::AsyncProvider<BillingStatus> billingStatusProvider(
    "billingStatusProvider",
    [](state::Ref &ref) -> QCoro::Task<BillingStatus> {
        ref.watch(accountSessionProvider);
        // The billing screen prints a failure in its text form.
        return keepTextForm([](std::shared_ptr<ApiClient> api) -> QCoro::Task<BillingStatus> {
            // The client comes in as a parameter because parameters live in the coroutine frame,
            // while captures would die with this temporary lambda.
            co_return BillingStatus::fromJson(co_await api->get(QStringLiteral("/billing")));
        }(ref.watch(apiClientProvider)));
    },
    true);

} // namespace tarnvale
