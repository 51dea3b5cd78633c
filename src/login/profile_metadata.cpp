/*
 * Copies a login profile's identifying fields into the "meta" object of a run's execution data,
 * working on its own copy of the JSON.
 */
#include "login/profile_metadata.h"

namespace login_profiles {

common::Json metadata_with_login_profile(common::Json execution_data, const db::LoginProfile& profile) {
  if (!execution_data.is_object()) return execution_data;
  if (!execution_data.contains("meta")) execution_data["meta"] = common::Json::object();
  common::Json& meta = execution_data["meta"];
  // A "meta" of another type, such as a string, is left as found, because member assignment needs
  // an object.
  if (!meta.is_object()) return execution_data;
  meta["login_profile_id"] = profile.id;
  meta["login_profile_name"] = profile.display_name;
  meta["login_profile_provider"] = profile.provider;
  meta["login_profile_auth_type"] = profile.auth_type;
  meta["login_profile_redacted_hint"] = profile.redacted_hint ? common::Json(*profile.redacted_hint) : common::Json();
  return execution_data;
}

}  // namespace login_profiles
