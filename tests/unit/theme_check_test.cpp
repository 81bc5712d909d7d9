// The theme check and the program's list of names, held to the catalogue file.
#include "launch_options.h"
#include "theme_catalogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

TEST(ThemeCheck, ListsTheCatalogueInItsOrder) {
    ASSERT_FALSE(catalogue_theme_names().empty());
    EXPECT_EQ(std::string(THEME_NAMES), catalogue_theme_list());
}

TEST(ThemeCheck, AcceptsEveryCatalogueName) {
    for (const std::string& name : catalogue_theme_names()) {
        EXPECT_TRUE(theme_is_known(name.c_str())) << name;
    }
}

TEST(ThemeCheck, TheDefaultIsACatalogueName) {
    EXPECT_TRUE(theme_is_known(launch_options{}.theme_name)) << launch_options{}.theme_name;
}

TEST(ThemeCheck, RejectsEverythingElse) {
    for (const char* text :
         {"", " ", "Nord", "NORD", "github", "dark", "github-dark ", " github-dark",
          "github-dark one-dark", "nord\n", "toy2", "to", "vintage-radio-", "-nord"}) {
        EXPECT_FALSE(theme_is_known(text)) << "[" << text << "]";
    }
}

// Each name one character off: longer, shorter, or in other letter case.
TEST(ThemeCheck, RejectsEachNameOneCharacterOff) {
    for (const std::string& name : catalogue_theme_names()) {
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (const std::string& text :
             {name + "x", name.substr(0, name.size() - 1), "x" + name, upper, name.substr(1)}) {
            EXPECT_FALSE(theme_is_known(text.c_str())) << "[" << text << "]";
        }
    }
}
