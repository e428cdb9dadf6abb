// The std::error_category of each error enumeration, made from a table of its values and their
// messages. A table names the enumeration, the category's name, the message for a value the
// table does not list, and one message per value:
//
//   struct JSONErrorTable {
//       using Enum = JSONError;
//       static constexpr const char* name = "orv.JSON";
//       static constexpr const char* unknown = "Unknown JSON error.";
//       static constexpr ErrorMessage<JSONError> messages[] = {
//           {JSONError::invalidJSON, "The text is not valid JSON."},
//           ...
//       };
//   };
//
//   const std::error_category& jsonErrorCategory() noexcept {
//       return errorCategory<JSONErrorTable>();
//   }
//
// Header-only: a program that links nothing of the system can make its categories the same way.
#pragma once

#include <string>
#include <system_error>

namespace orv {

template <class Enum> struct ErrorMessage {
    Enum value;
    const char* text;
};

template <class Table> class TableErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return Table::name; }

    std::string message(int value) const override {
        for (const auto& entry : Table::messages) {
            if (static_cast<int>(entry.value) == value) {
                return entry.text;
            }
        }
        return Table::unknown;
    }
};

// The one category of the table, for the life of the program.
template <class Table> const std::error_category& errorCategory() noexcept {
    static const TableErrorCategory<Table> category;
    return category;
}

// An error code of the table's enumeration in the table's category.
template <class Table> std::error_code tableErrorCode(typename Table::Enum value) noexcept {
    return {static_cast<int>(value), errorCategory<Table>()};
}

} // namespace orv
