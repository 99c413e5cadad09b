#!/usr/bin/env python3
"""A small model server for the real-client tests, on 127.0.0.1 only.

It plays the Messages API (for Claude Code), the Responses API (for Codex), Chat Completions
or Gemini's generateContent, or all four at once told apart by path (--api any, for the clients
that speak several), streams its replies as server-sent events, gives every reply usage figures
of its own, and records what it served in a JSON file, so that a test can compare what the
client logged, as read by kelvara-cli, with what was served. Every record also carries the
reply's figures in one shape for all four APIs ("tokens": all input with cache reads and
writes, output with reasoning, cache reads, cache writes, reasoning), so a test of a client
that speaks several adds them up the same way, and how many tools the request offered
("offered": a session's title request offers none).

What a reply holds is chosen by a tag in the newest user prompt of the request, such as
[blocks] or [tool]; see reply_messages and serve_responses. The server stops by itself after
--max-requests requests or --max-seconds seconds, whichever comes first.

    mock_models.py --api messages|responses|chat|gemini|any --record served.json --port-file port
"""

import argparse
import json
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Rate-limit windows served to Codex: a 5-hour and a weekly one, or only a weekly one.
FIVE_HOURS_MINUTES = 300
WEEK_MINUTES = 10080


class Recorder:
    """Counts requests and keeps what was served, rewriting the record file after each."""

    def __init__(self, path, max_requests):
        self.path = path
        self.max_requests = max_requests
        self.lock = threading.Lock()
        self.requests = 0
        self.served = []
        self.unanswered = []
        self.write()

    def next_number(self):
        with self.lock:
            self.requests += 1
            return self.requests

    def add(self, entry):
        with self.lock:
            self.served.append(entry)
            self.write()

    def note_unanswered(self, what):
        with self.lock:
            self.unanswered.append(what)
            self.write()

    def write(self):
        data = {"requests": self.requests, "served": self.served, "unanswered": self.unanswered}
        temporary = self.path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(data, out, indent=1)
        # Readers see either the old or the new record, never half of one.
        os.replace(temporary, self.path)


def text_of(content):
    """The plain text of a message's content, a string or a list of blocks."""
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict):
            if isinstance(block.get("text"), str):
                parts.append(block["text"])
            elif block.get("type") == "tool_result":
                parts.append(text_of(block.get("content")))
    return "\n".join(parts)


def tag_of(text):
    found = re.findall(r"\[([a-z-]+)\]", text or "")
    return found[-1] if found else ""


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def tokens(input_all, output, cache_read=0, cache_write=0, reasoning=0):
    """A reply's figures in the shape shared by all APIs (see the module's comment)."""
    return {"input": input_all, "output": output, "cacheRead": cache_read,
            "cacheWrite": cache_write, "reasoning": reasoning, "total": input_all + output}


# The shell tools of the clients, by name, and the arguments each takes to print a word.
SHELL_TOOLS = (("shell_command", {"command": "echo kelvara"}),
               ("exec_command", {"cmd": "echo kelvara"}),
               ("shell", {"command": ["echo", "kelvara"]}),
               ("bash", {"command": "echo kelvara", "description": "Print a word"}),
               ("Bash", {"command": "echo kelvara", "description": "Print a word"}),
               ("run_shell_command", {"command": "echo kelvara", "description": "Print a word"}))


def pick_shell(names):
    """(name, arguments) of the first shell tool among `names`, else (None, None)."""
    for name, arguments in SHELL_TOOLS:
        if name in names:
            return name, arguments
    return None, None


# ---- Messages API ------------------------------------------------------------------------


def messages_usage(n):
    # Distinct per request and never a round number, so any mix-up shows in the sums.
    return {
        "input_tokens": 7 + n,
        "cache_creation_input_tokens": 1000 + 37 * n,
        "cache_read_input_tokens": 5000 + 101 * n,
        # The cache writes by how long they are kept, as the API reports them.
        "cache_creation": {"ephemeral_5m_input_tokens": 1000 + 37 * n - (200 + 3 * n),
                           "ephemeral_1h_input_tokens": 200 + 3 * n},
        "output_tokens": 40 + 13 * n,
    }


def last_user_turn(messages):
    """(text of the newest user message, whether it answers a tool call)."""
    for message in reversed(messages or []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        is_result = isinstance(content, list) and any(
            isinstance(b, dict) and b.get("type") == "tool_result" for b in content)
        return text_of(content), is_result
    return "", False


def first_user_text(messages):
    for message in messages or []:
        if message.get("role") == "user":
            return text_of(message.get("content"))
    return ""


def reply_messages(body):
    """The content blocks and stop reason of a reply, and a name for the record.

    [blocks]     text and two tool calls: one reply written as three lines
    [subagent]   a call of the subagent tool; the subagent's own prompt carries [sub-task]
    [subagent-fg] the same, run in the foreground (the parent waits for its result)
    [sub-task]   the subagent's reply
    [cut]        the first streamed one ends right after message_start; its retry is served
    [huge]       one text block, with a context near the model's window
    a tool result: a closing text
    anything else: one text block
    """
    messages = body.get("messages") or []
    text, is_result = last_user_turn(messages)
    tools = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
    first = first_user_text(messages)
    if is_result:
        return [{"type": "text", "text": "Done."}], "end_turn", "after-tool"
    tag = tag_of(text)
    if tag == "blocks":
        return ([
            {"type": "text", "text": "Two quick checks."},
            {"type": "tool_use", "name": "Bash",
             "input": {"command": "echo one", "description": "Print one"}},
            {"type": "tool_use", "name": "Bash",
             "input": {"command": "echo two", "description": "Print two"}},
        ], "tool_use", "blocks")
    if tag == "tool":
        name, arguments = pick_shell(tools)
        if name is not None:
            return [{"type": "text", "text": "Let me look."},
                    {"type": "tool_use", "name": name, "input": arguments}], "tool_use", "tool"
    if tag in ("subagent", "subagent-fg") and "[sub-task]" not in first:
        name = "Agent" if "Agent" in tools else "Task"
        call = {"description": "Count files", "prompt": "Say hello. [sub-task]",
                "subagent_type": "general-purpose"}
        if tag == "subagent-fg":
            call["run_in_background"] = False
        return [{"type": "tool_use", "name": name, "input": call}], "tool_use", tag + "-call"
    if tag == "sub-task" or "[sub-task]" in first:
        return [{"type": "text", "text": "Hello from the subagent."}], "end_turn", "sub-task"
    return [{"type": "text", "text": "Fine."}], "end_turn", tag or "plain"


def serve_messages(handler, body, n, recorder):
    blocks, stop_reason, kind = reply_messages(body)
    usage = messages_usage(n)
    text, _ = last_user_turn(body.get("messages") or [])
    # [huge]: a context near the model's window, so that the client compacts on its own.
    if tag_of(text) == "huge" and kind == "huge":
        usage["cache_read_input_tokens"] = 197000 + n
    message_id = "msg_01Kelvara%06d" % n
    request_id = None if kind == "no-request-id" else "req_01Kelvara%06d" % n
    model = body.get("model") or "claude-test"
    for i, block in enumerate(blocks):
        if block["type"] == "tool_use":
            block["id"] = "toolu_01Kelvara%06d%d" % (n, i)
    # [cut]: the first such streamed request ends right after it began; the client retries.
    # What it was served is what message_start said.
    with handler.server.lock:
        cut = kind == "cut" and bool(body.get("stream")) and not handler.server.cut_done
        handler.server.cut_done = handler.server.cut_done or cut
    served = dict(usage, output_tokens=1) if cut else usage
    recorder.add({"n": n, "api": "messages", "kind": "cut-stream" if cut else kind,
                  "id": message_id, "requestId": request_id, "model": model,
                  "usage": served, "stream": bool(body.get("stream")),
                  "offered": len(body.get("tools") or []),
                  "tokens": tokens(served["input_tokens"] + served["cache_creation_input_tokens"]
                                   + served["cache_read_input_tokens"], served["output_tokens"],
                                   served["cache_read_input_tokens"],
                                   served["cache_creation_input_tokens"])})

    handler.send_response(200)
    if request_id:
        handler.send_header("request-id", request_id)
    for name, value in (handler.server.unified_limits or {}).items():
        handler.send_header("anthropic-ratelimit-unified-%s" % name, str(value))
    if not body.get("stream"):
        reply = {"id": message_id, "type": "message", "role": "assistant", "model": model,
                 "content": blocks, "stop_reason": stop_reason, "stop_sequence": None,
                 "usage": usage}
        data = json.dumps(reply).encode()
        handler.send_header("content-type", "application/json")
        handler.send_header("content-length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.end_headers()
    start_usage = dict(usage, output_tokens=1)
    if cut:
        handler.wfile.write(sse("message_start", {"type": "message_start", "message": {
            "id": message_id, "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None, "usage": start_usage}}))
        handler.wfile.flush()
        return
    out = [sse("message_start", {"type": "message_start", "message": {
        "id": message_id, "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None, "usage": start_usage}})]
    for i, block in enumerate(blocks):
        if block["type"] == "text":
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "text", "text": ""}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "text_delta",
                                                             "text": block["text"]}}))
        else:
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "tool_use",
                                                                     "id": block["id"],
                                                                     "name": block["name"],
                                                                     "input": {}}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(
                                                                 block["input"])}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    out.append(sse("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    handler.wfile.write(b"".join(out))


# ---- Responses API -----------------------------------------------------------------------


def responses_usage(n):
    input_tokens = 3000 + 211 * n
    output_tokens = 50 + 17 * n
    return {
        "input_tokens": input_tokens,
        "input_tokens_details": {"cached_tokens": 1024 + 128 * n},
        "output_tokens": output_tokens,
        "output_tokens_details": {"reasoning_tokens": 3 * n},
        "total_tokens": input_tokens + output_tokens,
    }


def newest_input(body):
    """(text of the newest user message, whether the newest item is a tool call's output)."""
    items = body.get("input") or []
    if isinstance(items, str):
        return items, False
    last = items[-1] if items else {}
    if isinstance(last, dict) and last.get("type", "").endswith("call_output"):
        return "", True
    for item in reversed(items):
        if isinstance(item, dict) and item.get("role") == "user":
            return text_of(item.get("content")), False
    return "", False


def shell_call(body):
    """A function call of the client's shell tool, in the argument form that tool takes."""
    return pick_shell({t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)})


def limit_headers(n, tag):
    """The rate-limit headers of reply n: both windows, the weekly one alone, or none."""
    if tag == "no-limits":
        return None
    now = int(time.time())
    if tag == "weekly-only":
        return {"primary": {"used_percent": 40.5 + n, "window_minutes": WEEK_MINUTES,
                            "resets_at": now + 3 * 86400 + 17 * n}}
    return {
        "primary": {"used_percent": 10.0 + n + 0.25, "window_minutes": FIVE_HOURS_MINUTES,
                    "resets_at": now + 2 * 3600 + 11 * n},
        "secondary": {"used_percent": 20.0 + 2 * n, "window_minutes": WEEK_MINUTES,
                      "resets_at": now + 5 * 86400 + 13 * n},
    }


def serve_responses(handler, body, n, recorder):
    text, is_output = newest_input(body)
    tag = tag_of(text) if not is_output else "after-tool"
    usage = responses_usage(n)
    response_id = "resp_kelvara%06d" % n
    kind = tag or "plain"
    if tag == "tool" and not body.get("tools"):
        tag = kind = "no-tools"
    if tag == "tool":
        name, arguments = shell_call(body)
        if name is None:
            recorder.note_unanswered({"n": n, "why": "no shell tool offered",
                                      "tools": sorted(t.get("name", "?") for t in
                                                      body.get("tools") or [])})
            name, arguments = "shell", {"command": ["echo", "kelvara"]}
        item = {"type": "function_call", "id": "fc_kelvara%06d" % n, "status": "completed",
                "call_id": "call_kelvara%06d" % n, "name": name,
                "arguments": json.dumps(arguments)}
    else:
        item = {"type": "message", "id": "msg_kelvara%06d" % n, "role": "assistant",
                "status": "completed",
                "content": [{"type": "output_text", "text": "Done.", "annotations": []}]}
    # A tool call's follow-up is billed to the same plan as the call.
    limits = limit_headers(n, getattr(handler.server, "last_limit_tag", "") if is_output
                           else tag)
    if not is_output:
        handler.server.last_limit_tag = tag
    recorder.add({"n": n, "api": "responses", "kind": kind, "id": response_id,
                  "model": body.get("model"), "usage": usage, "limits": limits,
                  "offered": len(body.get("tools") or []),
                  "tokens": tokens(usage["input_tokens"], usage["output_tokens"],
                                   usage["input_tokens_details"]["cached_tokens"], 0,
                                   usage["output_tokens_details"]["reasoning_tokens"])})

    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("x-request-id", "req_kelvara%06d" % n)
    if limits:
        for window, figures in limits.items():
            handler.send_header("x-codex-%s-used-percent" % window, str(figures["used_percent"]))
            handler.send_header("x-codex-%s-window-minutes" % window,
                                str(figures["window_minutes"]))
            handler.send_header("x-codex-%s-reset-at" % window, str(figures["resets_at"]))
    handler.end_headers()
    response = {"id": response_id, "object": "response", "created_at": int(time.time()),
                "status": "in_progress", "model": body.get("model"), "output": []}
    out = [sse("response.created", {"type": "response.created", "response": response}),
           sse("response.output_item.added", {"type": "response.output_item.added",
                                              "output_index": 0, "item": item}),
           sse("response.output_item.done", {"type": "response.output_item.done",
                                             "output_index": 0, "item": item})]
    completed = dict(response, status="completed", output=[item], usage=usage)
    out.append(sse("response.completed", {"type": "response.completed", "response": completed}))
    handler.wfile.write(b"".join(out))


# ---- Chat Completions --------------------------------------------------------------------


def chat_usage(n):
    prompt, completion = 2000 + 97 * n, 30 + 11 * n
    return {"prompt_tokens": prompt, "completion_tokens": completion,
            "total_tokens": prompt + completion,
            "prompt_tokens_details": {"cached_tokens": 512 + 64 * n},
            "completion_tokens_details": {"reasoning_tokens": 2 * n}}


def chat_turn(body):
    """(text of the newest user message, whether the newest message is a tool's result)."""
    messages = body.get("messages") or []
    if messages and isinstance(messages[-1], dict) and messages[-1].get("role") == "tool":
        return "", True
    for message in reversed(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            return text_of(message.get("content")), False
    return "", False


def tool_names(body):
    """The names of the function tools a Chat Completions or Responses request offers."""
    names = set()
    for tool in body.get("tools") or []:
        if isinstance(tool, dict):
            names.add(tool.get("name") or (tool.get("function") or {}).get("name"))
    return names


def serve_chat(handler, body, n, recorder):
    text, is_result = chat_turn(body)
    kind = "after-tool" if is_result else (tag_of(text) or "plain")
    usage = chat_usage(n)
    chat_id = "chatcmpl-kelvara%06d" % n
    model = body.get("model") or "gpt-kelvara-test"
    call = None
    if kind == "tool" and not tool_names(body):
        kind = "no-tools"  # a request of the client's own, such as a session's title
    if kind == "tool":
        name, arguments = pick_shell(tool_names(body))
        if name is None:
            recorder.note_unanswered({"n": n, "why": "no shell tool offered",
                                      "tools": sorted(str(t) for t in tool_names(body))})
        else:
            call = {"index": 0, "id": "call_kelvara%06d" % n, "type": "function",
                    "function": {"name": name, "arguments": json.dumps(arguments)}}
    recorder.add({"n": n, "api": "chat", "kind": kind, "id": chat_id, "model": model,
                  "usage": usage, "stream": bool(body.get("stream")),
                  "offered": len(tool_names(body)),
                  "tokens": tokens(usage["prompt_tokens"], usage["completion_tokens"],
                                   usage["prompt_tokens_details"]["cached_tokens"], 0,
                                   usage["completion_tokens_details"]["reasoning_tokens"])})
    finish = "tool_calls" if call else "stop"
    message = {"role": "assistant", "content": None if call else "Done."}
    if call:
        message["tool_calls"] = [dict(call)]
        del message["tool_calls"][0]["index"]
    if not body.get("stream"):
        handler.reply_json(200, {"id": chat_id, "object": "chat.completion",
                                 "created": int(time.time()), "model": model,
                                 "choices": [{"index": 0, "message": message,
                                              "finish_reason": finish}],
                                 "usage": usage})
        return
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.end_headers()

    def chunk(choices, **extra):
        data = dict({"id": chat_id, "object": "chat.completion.chunk",
                     "created": int(time.time()), "model": model, "choices": choices}, **extra)
        return ("data: %s\n\n" % json.dumps(data)).encode()

    delta = {"role": "assistant", "tool_calls": [call]} if call else \
        {"role": "assistant", "content": "Done."}
    out = [chunk([{"index": 0, "delta": delta, "finish_reason": None}]),
           chunk([{"index": 0, "delta": {}, "finish_reason": finish}]),
           # With stream_options.include_usage the figures come last, in a chunk of no choices.
           chunk([], usage=usage), b"data: [DONE]\n\n"]
    handler.wfile.write(b"".join(out))


# ---- Gemini generateContent --------------------------------------------------------------


def gemini_usage(n):
    prompt, candidates, thoughts = 4000 + 131 * n, 20 + 7 * n, 5 + n
    return {"promptTokenCount": prompt, "candidatesTokenCount": candidates,
            "cachedContentTokenCount": 256 + 32 * n, "thoughtsTokenCount": thoughts,
            "totalTokenCount": prompt + candidates + thoughts}


def gemini_turn(body):
    """(text of the newest user turn, whether it answers a function call)."""
    for content in reversed(body.get("contents") or []):
        if not isinstance(content, dict) or content.get("role") not in ("user", None):
            continue
        parts = [p for p in content.get("parts") or [] if isinstance(p, dict)]
        if any("functionResponse" in p for p in parts):
            return "", True
        return "\n".join(p["text"] for p in parts if isinstance(p.get("text"), str)), False
    return "", False


def gemini_tools(body):
    names = set()
    for tool in body.get("tools") or []:
        for declaration in (tool or {}).get("functionDeclarations") or []:
            names.add(declaration.get("name"))
    return names


def serve_gemini(handler, body, n, recorder, model, stream):
    text, is_result = gemini_turn(body)
    kind = "after-tool" if is_result else (tag_of(text) or "plain")
    usage = gemini_usage(n)
    response_id = "gemkelvara%06d" % n
    part = {"text": "Done."}
    if kind == "tool" and not gemini_tools(body):
        kind = "no-tools"
    if kind == "tool":
        name, arguments = pick_shell(gemini_tools(body))
        if name is None:
            recorder.note_unanswered({"n": n, "why": "no shell tool offered",
                                      "tools": sorted(str(t) for t in gemini_tools(body))})
        else:
            part = {"functionCall": {"name": name, "args": arguments}}
    recorder.add({"n": n, "api": "gemini", "kind": kind, "id": response_id, "model": model,
                  "usage": usage, "stream": stream, "offered": len(gemini_tools(body)),
                  "tokens": tokens(usage["promptTokenCount"],
                                   usage["candidatesTokenCount"] + usage["thoughtsTokenCount"],
                                   usage["cachedContentTokenCount"], 0,
                                   usage["thoughtsTokenCount"])})
    reply = {"candidates": [{"content": {"role": "model", "parts": [part]},
                             "finishReason": "STOP", "index": 0}],
             "usageMetadata": usage, "modelVersion": model, "responseId": response_id}
    if not stream:
        handler.reply_json(200, reply)
        return
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.end_headers()
    handler.wfile.write(("data: %s\n\n" % json.dumps(reply)).encode())


# ---- HTTP --------------------------------------------------------------------------------


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        data = self.rfile.read(length) if length else b""
        try:
            return json.loads(data or b"{}")
        except ValueError:
            return None

    def reply_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def count(self):
        n = self.server.recorder.next_number()
        if n > self.server.recorder.max_requests:
            self.server.stop_soon()
            self.reply_json(503, {"error": "request cap reached"})
            self.close_connection = True
            return None
        return n

    def do_GET(self):
        if self.count() is None:
            return
        path = self.path.split("?")[0]
        self.server.recorder.note_unanswered({"method": "GET", "path": path})
        if path.endswith("/models"):
            self.reply_json(200, {"data": [], "models": []})
        else:
            self.reply_json(404, {"error": "not served here"})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        n = self.count()
        if n is None:
            return
        path = self.path.split("?")[0]
        body = self.read_body()
        api = self.server.api
        if self.server.dump:
            with open(os.path.join(self.server.dump, "request-%03d.json" % n), "w") as out:
                json.dump({"path": path, "headers": dict(self.headers), "body": body}, out,
                          indent=1)
        if body is None:
            self.server.recorder.note_unanswered({"method": "POST", "path": path,
                                                  "why": "not JSON"})
            self.reply_json(400, {"error": "not JSON"})
        elif api in ("messages", "any") and path.endswith("/messages/count_tokens"):
            self.reply_json(200, {"input_tokens": 42})
        elif api in ("messages", "any") and path.endswith("/messages"):
            serve_messages(self, body, n, self.server.recorder)
        elif api in ("responses", "any") and path.endswith("/responses"):
            serve_responses(self, body, n, self.server.recorder)
        elif api in ("chat", "any") and path.endswith("/chat/completions"):
            serve_chat(self, body, n, self.server.recorder)
        elif api in ("gemini", "any") and path.endswith(":countTokens"):
            self.reply_json(200, {"totalTokens": 42})
        elif api in ("gemini", "any") and (path.endswith(":generateContent") or
                                           path.endswith(":streamGenerateContent")):
            model = path.rsplit("/", 1)[-1].split(":")[0]
            serve_gemini(self, body, n, self.server.recorder, model,
                         path.endswith(":streamGenerateContent"))
        else:
            self.server.recorder.note_unanswered({"method": "POST", "path": path})
            self.reply_json(404, {"error": "not served here"})
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def stop_soon(self):
        threading.Thread(target=self.shutdown, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--api", choices=["messages", "responses", "chat", "gemini", "any"],
                        required=True)
    parser.add_argument("--record", required=True, help="JSON file of what was served")
    parser.add_argument("--port-file", required=True, help="file that receives the port")
    parser.add_argument("--max-requests", type=int, default=100)
    parser.add_argument("--max-seconds", type=float, default=110)
    parser.add_argument("--dump", help="a folder that receives every request, for debugging")
    parser.add_argument("--unified-limits", metavar="JSON",
                        help="Messages API: subscription limit headers sent with every reply, "
                        "as {\"5h-utilization\": 0.42, \"5h-reset\": EPOCH, ...}")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.api = args.api
    server.dump = args.dump
    server.unified_limits = json.loads(args.unified_limits) if args.unified_limits else None
    server.last_limit_tag = ""
    server.cut_done = False
    server.lock = threading.Lock()
    server.recorder = Recorder(args.record, args.max_requests)
    timer = threading.Timer(args.max_seconds, server.stop_soon)
    timer.daemon = True
    timer.start()
    with open(args.port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
