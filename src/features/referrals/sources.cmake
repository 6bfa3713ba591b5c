# Sources of the referrals feature, included by src/CMakeLists.txt.
set(REFERRALS_SOURCES
  features/referrals/models/referral_summary.h features/referrals/models/referral_summary.cpp
  features/referrals/providers/referrals_provider.h features/referrals/providers/referrals_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(REFERRALS_QML_SOURCES
  features/referrals/screens/referral_card_view_model.h features/referrals/screens/referral_card_view_model.cpp
)
set(REFERRALS_QML_FILES
  features/referrals/screens/ReferralCard.qml
)
