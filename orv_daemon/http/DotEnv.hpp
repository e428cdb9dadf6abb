// Loading of ".env" files into the process environment.
//
// One NAME=value pair per line. Blank lines and lines starting with "#" are skipped, as is a
// leading "export ". Names and unquoted values are trimmed; an unquoted value ends at " #"
// (a trailing comment). A value in double quotes may contain "\n", "\t", "\"" and "\\" escapes;
// a value in single quotes is taken literally. Lines without "=" or with an empty name are
// ignored. Variables that are already set are never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::http {

class Logger;

namespace DotEnv {

// Parses the text of one file into its pairs, in file order.
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

// Loads one file if it exists; returns the number of variables it set. Lines it could not use
// are reported on the logger at debug level.
std::size_t load(const std::filesystem::path& file, const Logger* logger = nullptr);

// Loads ".env.{environmentName}" and then ".env" from the directory (the working directory by
// default), so that the environment-specific file wins over the general one.
void loadForEnvironment(std::string_view environmentName,
                        const std::filesystem::path& directory = {},
                        const Logger* logger = nullptr);

} // namespace DotEnv
} // namespace orv::http
