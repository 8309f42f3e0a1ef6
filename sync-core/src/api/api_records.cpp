// The space routes' records as JSON. Readers are strict about what they need and ignore keys they
// don't know, so the service can add fields without breaking older clients.
#include <string>

#include "platform/json.hpp"
#include "sync_core/api.hpp"

namespace sync_core::api {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;

Result<ManifestEntry> manifest_entry_fields(const ObjectReader& fields) {
  ManifestEntry entry;
  HX_TRY(entry.path, fields.required<std::string>("path"));
  HX_TRY(entry.version, fields.required<std::string>("version"));
  HX_TRY(entry.size, fields.optional<std::uint64_t>("size"));
  HX_TRY(entry.hash, fields.optional<std::string>("hash"));
  return entry;
}

Result<ManifestResponse> manifest_response_fields(const ObjectReader& fields) {
  ManifestResponse manifest;
  HX_TRY(manifest.commit_hash, fields.required<std::string>("commitHash"));
  HX_TRY(manifest.entries,
         detail::read_record_list<ManifestEntry>(fields, "entries", "ManifestEntry", &manifest_entry_fields));
  return manifest;
}

Result<ChangeRow> change_row_fields(const ObjectReader& fields) {
  ChangeRow row;
  HX_TRY(row.path, fields.required<std::string>("path"));
  HX_TRY(row.content, fields.optional<std::string>("content"));
  HX_TRY(row.version, fields.required<std::string>("version"));
  HX_TRY(row.deleted, fields.optional<bool>("deleted"));
  HX_TRY(row.rename_from, fields.optional<std::string>("rename_from"));
  return row;
}

Result<FileContent> file_content_fields(const ObjectReader& fields) {
  FileContent content;
  HX_TRY(content.content, fields.required<std::string>("content"));
  HX_TRY(content.version, fields.required<std::string>("version"));
  return content;
}

Result<DeleteResult> delete_result_fields(const ObjectReader& fields) {
  DeleteResult result;
  HX_TRY(result.version, fields.required<std::string>("version"));
  return result;
}

Result<PreparePutResponse> prepare_put_response_fields(const ObjectReader& fields) {
  PreparePutResponse answer;
  HX_TRY(answer.status, fields.required<std::string>("status"));
  HX_TRY(answer.new_version, fields.optional<std::string>("new_version"));
  HX_TRY(answer.upload_token, fields.optional<std::string>("upload_token"));
  // Missing means "0", but an explicit null is a type error: the service never sends one.
  HX_TRY(answer.chunk_count, fields.value_or<std::uint32_t>("chunk_count", 0));
  HX_TRY(answer.chunk_size, fields.value_or<std::uint32_t>("chunk_size", 0));
  return answer;
}

Result<UpsertResult> upsert_result_fields(const ObjectReader& fields) {
  UpsertResult result;
  HX_TRY(result.path, fields.required<std::string>("path"));
  HX_TRY(result.version, fields.required<std::string>("version"));
  return result;
}

Result<ConflictInfo> conflict_info_fields(const ObjectReader& fields) {
  ConflictInfo info;
  HX_TRY(info.message, fields.optional<std::string>("message"));
  HX_TRY(info.path, fields.optional<std::string>("path"));
  HX_TRY(info.current_version, fields.optional<std::string>("currentVersion"));
  HX_TRY(info.server_hash, fields.optional<std::string>("server_hash"));
  HX_TRY(info.server_size, fields.optional<std::uint64_t>("server_size"));
  HX_TRY(info.server_deleted, fields.optional<bool>("server_deleted"));
  HX_TRY(info.server_content, fields.optional<std::string>("server_content"));
  HX_TRY(info.renamed_to, fields.optional<std::string>("renamed_to"));
  return info;
}

}  // namespace

Result<ChangeRow> detail::read_change_row(const Json& value) {
  return read_record<ChangeRow>(value, "ChangeRow", &change_row_fields);
}

Result<ManifestResponse> read_manifest_response(std::string_view text) {
  return detail::read_record_text<ManifestResponse>(text, "ManifestResponse", &manifest_response_fields);
}

Result<FileContent> read_file_content(std::string_view text) {
  return detail::read_record_text<FileContent>(text, "FileContent", &file_content_fields);
}

Result<DeleteResult> read_delete_result(std::string_view text) {
  return detail::read_record_text<DeleteResult>(text, "DeleteResult", &delete_result_fields);
}

Result<PreparePutResponse> read_prepare_put_response(std::string_view text) {
  return detail::read_record_text<PreparePutResponse>(text, "PreparePutResponse", &prepare_put_response_fields);
}

Result<UpsertResult> read_upsert_result(std::string_view text) {
  return detail::read_record_text<UpsertResult>(text, "UpsertResult", &upsert_result_fields);
}

Result<ConflictInfo> read_conflict_info(std::string_view text) {
  return detail::read_record_text<ConflictInfo>(text, "ConflictInfo", &conflict_info_fields);
}

std::string to_json_text(const DeleteBody& body) {
  Json json = Json::object();
  json["path"] = body.path;
  json["base_version"] = body.base_version;
  return platform::json::compact(json);
}

std::string to_json_text(const PreparePutBody& body) {
  Json json = Json::object();
  json["path"] = body.path;
  json["hash"] = body.hash;
  json["size"] = body.size;
  json["base_version"] = body.base_version ? Json(*body.base_version) : Json(nullptr);
  return platform::json::compact(json);
}

std::string to_json_text(const CommitPutBody& body) {
  Json json = Json::object();
  json["upload_token"] = body.upload_token;
  return platform::json::compact(json);
}

}  // namespace sync_core::api
