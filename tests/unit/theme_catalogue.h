// The theme catalogue as the tests read it, from the file itself (assets/themes.txt), so
// that the names the build generated into the program are checked against their source.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each theme line's first word, in order; comments and empty lines are no themes.
inline std::vector<std::string> catalogue_theme_names() {
    std::ifstream in(ASSETS_DIR "/themes.txt");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        if (words >> name && name[0] != '#') {
            names.push_back(name);
        }
    }
    return names;
}

// The names joined by single blanks, as the program lists them.
inline std::string catalogue_theme_list() {
    std::string list;
    for (const std::string& name : catalogue_theme_names()) {
        list += (list.empty() ? "" : " ") + name;
    }
    return list;
}
