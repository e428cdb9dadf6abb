// Prints the password file that protects the API with the password read from standard input
// (everything up to the first line feed), made by the library's own writer, as the privileged
// helper would store it. Used by the real-system tests until the settings client exists.
#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <unistd.h>

int main() {
    std::string password;
    std::getline(std::cin, password);
    auto config = orv::ApiAuthConfigWriter::makeConfig(true, password);
    if (!config) {
        std::cerr << "make_api_auth_file: " << config.error().message() << '\n';
        return 1;
    }
    // The writer works on files; a private temporary directory holds the one it writes.
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-auth-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("make_api_auth_file: mkdtemp");
        return 1;
    }
    const std::filesystem::path directory(pattern);
    const std::filesystem::path file = directory / "api-auth.json";
    auto written = orv::ApiAuthConfigWriter::write(*config, file);
    std::string record;
    if (written) {
        std::ifstream in(file, std::ios::binary);
        record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (!written) {
        std::cerr << "make_api_auth_file: " << written.error().message() << '\n';
        return 1;
    }
    std::cout << record;
    return 0;
}
