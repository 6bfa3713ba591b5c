# Sources of the billing feature, included by src/CMakeLists.txt.
set(BILLING_SOURCES
  features/billing/models/lenient_json.h features/billing/models/lenient_json.cpp
  features/billing/models/billing_status.h features/billing/models/billing_status.cpp
  features/billing/models/customer_plan.h features/billing/models/customer_plan.cpp
  features/billing/models/billing_texts.h features/billing/models/billing_texts.cpp
  features/billing/providers/billing_status_provider.h features/billing/providers/billing_status_provider.cpp
  features/billing/providers/billing_provider.h features/billing/providers/billing_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(BILLING_QML_SOURCES
  features/billing/screens/billing_view_model.h features/billing/screens/billing_view_model.cpp
)
set(BILLING_QML_FILES
  features/billing/screens/BillingScreen.qml
)
