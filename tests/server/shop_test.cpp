// A small shop on the real binary: an API client posts prices with a
// fraction, the cart in the session grows by compound assignment, and a
// checkout whose failing statement rolls back keeps no part of its order.
#include "support/balancer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

constexpr std::string_view kShop = R"hvx(const db = sqlite.open("storage/app.sqlite")

route "/token" { return request.csrf() }
route "/cart" method POST {
  let item = request.json()
  let cart = session.get("cart")
  if (cart == nil) cart = {items: [], total: 0.0}
  cart.items[] = item.name
  cart.total += item.price
  session.set("cart", cart)
  return format_number(cart.total, 2) + " for " + len(cart.items)
}
route "/checkout" method POST {
  let cart = session.get("cart")
  func order() {
    db.exec("INSERT INTO orders (total) VALUES (?)", [cart.total])
    loop (name in cart.items) {
    db.exec("INSERT INTO order_lines (name) VALUES (?)", [name])
}
return db.scalar("SELECT total FROM orders ORDER BY id DESC LIMIT 1")
}
try {
    return "ordered " + db.transaction(order)
} catch (e) {
    return status(409, "not ordered: " + e.message)
}
}
route "/orders" { return db.scalar("SELECT count(*) FROM orders") + " " + db.scalar("SELECT count(*) FROM order_lines") }
route "/empty" method POST {
  session.set("cart", nil)
  return "empty"
}
)hvx";

// A line of an order is unique, so a cart holding one item twice fails at
// its second line, after the order's row was written.
constexpr std::string_view kSchema =
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL NOT NULL);\n"
    "CREATE TABLE order_lines (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);\n";

TEST(Shop, PricesCartAndACheckoutThatRollsBack) {
    test::TempDir dir;
    const fs::path root = dir.path();
    writeFile(root / "app/main.hvx", kShop);
    writeFile(root / "migrations/001_shop.sql", kSchema);
    fs::create_directories(root / "views");
    writeFile(root / "halvix.config.json",
              R"({"secret_key": "shop test secret of 32 bytes ++++"})");
    for (const std::string command : {"migrate", "build"}) {
        const test::ProcessResult result = test::runHalvix({command}, root);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }
    const test::ServingHalvix serving = test::serveHalvix({"serve"}, root);
    ASSERT_NE(serving.port, 0) << serving.process->output();

    test::Visitor visitor(serving.port);
    const test::Reply token = visitor.get("/token");
    ASSERT_EQ(token.status, 200);
    visitor.remember(token);
    visitor.setToken(token.body);
    // The first change starts the session, whose token replaces the one
    // signed for the cookie.
    const auto add = [&](const std::string& item) {
        const test::Reply reply = visitor.postJson("/cart", item);
        visitor.remember(reply);
        visitor.setToken(visitor.get("/token").body);
        return reply.body;
    };

    EXPECT_EQ(add(R"({"name": "tea", "price": 12.99})"), "12.99 for 1");
    EXPECT_EQ(add(R"({"name": "tea", "price": 0.01})"), "13.00 for 2");
    const test::Reply failed = visitor.post("/checkout", "");
    EXPECT_EQ(failed.status, 409) << failed.body;
    EXPECT_NE(failed.body.find("UNIQUE constraint failed"), std::string::npos) << failed.body;
    EXPECT_EQ(visitor.get("/orders").body, "0 0") << "the order's row was rolled back";

    ASSERT_EQ(visitor.post("/empty", "").status, 200);
    EXPECT_EQ(add(R"({"name": "cake", "price": 3.5})"), "3.50 for 1");
    EXPECT_EQ(add(R"({"name": "tea", "price": 1e1})"), "13.50 for 2");
    const test::Reply ordered = visitor.post("/checkout", "");
    EXPECT_EQ(ordered.status, 200) << ordered.body;
    EXPECT_EQ(ordered.body, "ordered 13.5");
    EXPECT_EQ(visitor.get("/orders").body, "1 2");
}

} // namespace
} // namespace halvix
