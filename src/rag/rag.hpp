// rag/rag.hpp: the retrieval start-up step and the rendering of file hits.
//
// Init() runs once at start-up, after the database pool is open and before
// requests are served. FormatFileToolEntry is stateless and thread-safe; it
// issues one small query per hit that names its file.
//
//   rag::Init(settings.embeddings, settings.qdrant);
//   std::string block = rag::FormatFileToolEntry(hit, bot, db::DB());
#pragma once

#include <string>
#include <string_view>

#include "db/bot.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"

namespace rag {

// InitEmbeddings, InitQdrant, then "RAG system initialized".
void Init(const EmbeddingsSettings& embeddings, const QdrantSettings& qdrant);

// A file hit as text for the model. With the file's allowLinking (looked up
// in aiChatBotFiles by the payload's fileId and the bot's ID; 0 when not
// found) not 0: Filename/Page/Type/Text lines, plus a "[View Page ...]" link
// line when it is exactly 1; with 0: the text alone. Texts longer than 300
// bytes are cut (at a character boundary) and get "...". Empty or lines each
// ending in "\n".
std::string FormatFileToolEntry(const QdrantResult& file, const db::Bot& bot, db::Pool& db);
// Same, on the shared pool db::DB().
std::string FormatFileToolEntry(const QdrantResult& file, const db::Bot& bot);

// The first max bytes of text, moved back so no UTF-8 character is split,
// followed by "..."; text itself when it has max bytes or fewer.
std::string CutText(std::string_view text, size_t max);

}  // namespace rag
