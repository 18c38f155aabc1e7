/*
 * Converts stored sheet records and categories between JSON and structs, and looks up rows of the
 * status table. SpreadsheetRecord::from_dict works out user_role for one given user instead of
 * reading it from the data. to_json writes that role out beside the stored fields, so its result
 * belongs to that user and is not a plain copy of the record.
 */
#include "core/sheets/firebase_records.h"

#include "core/util/json_fields.h"

namespace calderix::sheets {

SpreadsheetRecord SpreadsheetRecord::from_dict(const std::string& id, const json& data, const std::string& user_email) {
  SpreadsheetRecord r;
  r.id = id;
  r.creator_email = jf::scalar_text(data, "creator_email");
  r.creator_username = jf::scalar_text(data, "creator_username");
  r.title = jf::scalar_text(data, "title");
  r.title_translation = jf::scalar_text(data, "title_translation");
  r.link = jf::scalar_text(data, "link");
  r.status = jf::scalar_text(data, "status", "pending");
  r.categoryId = jf::scalar_text(data, "categoryId");
  r.permissions = jf::array_or_empty(data, "permissions");
  r.hashtags = jf::scalar_text(data, "hashtags");
  r.thumbnail = jf::scalar_text(data, "thumbnail");
  r.status_updater_email = jf::scalar_text(data, "status_updater_email");
  r.status_updated_at = jf::scalar_text(data, "status_updated_at");
  r.user_role = "viewer";
  // The creator test comes first, so a creator who is also listed as "viewer" in the permissions
  // still gets "editor".
  if (r.creator_email == user_email) {
    r.user_role = "editor";
  } else {
    for (const auto& p : r.permissions) {
      // The member test keeps an entry without an email from matching an empty user_email.
      if (jf::string_or(p, "email") == user_email && jf::member(p, "email")) {
        r.user_role = jf::string_or(p, "role", "viewer");
        break;
      }
    }
  }
  return r;
}

json SpreadsheetRecord::to_json() const {
  return json{{"id", id},
              {"creator_email", creator_email},
              {"creator_username", creator_username},
              {"title", title},
              {"title_translation", title_translation},
              {"link", link},
              {"status", status},
              {"categoryId", categoryId},
              {"permissions", permissions},
              {"hashtags", hashtags},
              {"thumbnail", thumbnail},
              {"user_role", user_role},
              {"status_updater_email", status_updater_email},
              {"status_updated_at", status_updated_at}};
}

Category Category::from_dict(const std::string& id, const json& data) {
  // Positional initialisation: the order must follow the fields of Category. They are all strings,
  // so a swap would compile and put values in the wrong field.
  return {id, jf::scalar_text(data, "name"), jf::scalar_text(data, "createdBy"), jf::scalar_text(data, "createdAt")};
}

json Category::to_json() const {
  return json{{"id", id}, {"name", name}, {"createdBy", createdBy}, {"createdAt", createdAt}};
}

bool is_status_value(std::string_view value) {
  for (const auto& s : STATUS_OPTIONS)
    if (s.value == value) return true;
  return false;
}

const StatusOption& status_option(std::string_view value) {
  for (const auto& s : STATUS_OPTIONS)
    if (s.value == value) return s;
  // This is the "pending" row, so an unknown "done" shows as pending; is_status_value tells the
  // two apart. The reference stays valid because the table has static storage.
  return STATUS_OPTIONS[0];
}

}  // namespace calderix::sheets
