#pragma once
// Pieces shared by the panel's list and form pages: a row's check box and a labelled row.

#include <string>

#include "webpanel/WebPanel.h"

namespace panelrows {

// The check box of a list row, named by the row's key; the check-all box ticks it.
inline WebPanel::FormFieldDescription RowBox(const std::string& name, bool disabled) {
  WebPanel::FormFieldDescription box;
  box.type = WebPanel::FieldType::CHECKBOX;
  box.name = name;
  box.id = "select_check";
  box.disabled = disabled;
  return box;
}

// A row of a label cell and a value cell.
inline void LabelRow(Html& out, const Html& label, const Html& value) {
  out << "<tr class=\"tableViewCol\"><td class=\"tableViewIndex\">" << label << "</td><td>" << value
      << "</td></tr>";
}

} // namespace panelrows
