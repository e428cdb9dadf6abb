#include "OrvaneShared/APIModels.hpp"

#include <gtest/gtest.h>

TEST(APIModelsSmoke, Builds) {
    EXPECT_EQ(orv::APIJSON::encode(orv::ControlInfoResponse::placeholder).value(),
              R"({"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null},"status":true})");
}
