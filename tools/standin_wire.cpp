/*
 * Turns a Reply into the objects that are later written as JSON: one completion, or the full list
 * of chunks for a stream. Both forms take their token counts from usageOf, and in both a tool call
 * replaces the text content. Nothing is sent here; the caller writes out the chunks in the order
 * of the list.
 */
#include "tools/standin_wire.h"

namespace stash::standin {

namespace {

Usage usageOf(const Reply& r) {
  return {r.promptTokens, r.completionTokens, r.promptTokens + r.completionTokens};
}

}  // namespace

Completion completionOf(const Reply& r, const AnswerMeta& meta) {
  ChoiceOut choice;
  choice.message.role = "assistant";
  choice.message.reasoningContent = joined(r.reasoning);
  if (r.toolCall) {
    choice.message.toolCalls.push_back({std::nullopt,
                                        r.toolCall->id,
                                        "function",
                                        {r.toolCall->name, joined(r.toolCall->argumentPieces)}});
  } else {
    choice.message.content = joined(r.content);
  }
  choice.finishReason = r.finishReason;
  return {meta.id, "chat.completion", meta.created, meta.model, {std::move(choice)}, usageOf(r)};
}

std::vector<Chunk> chunksOf(const Reply& r, const AnswerMeta& meta, bool includeUsage) {
  std::vector<Chunk> out;
  // The finish reason stays null unless it is passed in, which only the closing chunk does.
  auto push = [&](Delta d, std::optional<std::string> finish = std::nullopt) {
    Chunk c{meta.id, "chat.completion.chunk", meta.created, meta.model, {}, std::nullopt};
    c.choices.push_back({0, std::move(d), std::move(finish)});
    out.push_back(std::move(c));
  };

  Delta first;
  first.role = "assistant";
  if (!r.toolCall)
    first.content = "";
  push(std::move(first));
  for (const auto& piece : r.reasoning) {
    Delta d;
    d.reasoningContent = piece;
    push(std::move(d));
  }
  if (r.toolCall) {
    const auto& pieces = r.toolCall->argumentPieces;
    // The "i == 0" makes the loop run once even without argument pieces, so the id and name still
    // go out, with empty arguments. Three pieces give three chunks, all with index 0.
    for (size_t i = 0; i < pieces.size() || i == 0; i++) {
      ToolCallOut call{0, "", "", {"", i < pieces.size() ? pieces[i] : ""}};
      if (i == 0) {
        call.id = r.toolCall->id;
        call.type = "function";
        call.function.name = r.toolCall->name;
      }
      Delta d;
      d.toolCalls.push_back(std::move(call));
      push(std::move(d));
    }
  } else {
    for (const auto& piece : r.content) {
      Delta d;
      d.content = piece;
      push(std::move(d));
    }
  }
  // Comes after the last piece with an empty delta, so the finish reason never shares a chunk with
  // content.
  push(Delta{}, r.finishReason);
  if (includeUsage) {
    out.push_back({meta.id, "chat.completion.chunk", meta.created, meta.model, {}, usageOf(r)});
  }
  return out;
}

}  // namespace stash::standin
