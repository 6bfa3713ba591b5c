# Sources of the billing feature, included by src/CMakeLists.txt.
set(BILLING_SOURCES
  features/billing/models/billing_status.h features/billing/models/billing_status.cpp
  features/billing/providers/billing_status_provider.h features/billing/providers/billing_status_provider.cpp
)
