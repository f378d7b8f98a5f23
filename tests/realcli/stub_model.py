#!/usr/bin/python3
"""Stub model servers for the real agent CLIs, on 127.0.0.1 only.

  stub_model.py --log FILE --port-file FILE

One server answers both wire formats the CLIs speak:
  POST /v1/messages   Anthropic Messages API (Claude Code), SSE when "stream" is set
  POST /v1/responses  OpenAI Responses API (Codex), SSE
  POST /v1/chat/completions  OpenAI chat completions (OpenCode), SSE when "stream" is set

The answer depends on the latest user text (words are matched case-sensitively):
  Anthropic: after a tool_result -> "The command printed: <output>"; "write hi" -> Bash
  `echo hi > hi.txt` (needs permission outside bypass mode); "echo hi" -> Bash `echo hi`;
  "slow" -> waits 6 s first; "blocks:N" -> N text blocks "Part k of N for: <the message>";
  else a plain streamed answer.
  Responses: after a function_call_output -> "The command ran. Its output was: <output>";
  RUN_SHELL -> reasoning plus exec_command {"cmd":"echo hi"}; NEED_APPROVAL -> exec_command
  asking for escalated permissions; API_ERROR -> HTTP 400 with an error body; else a plain
  streamed answer.
  Chat completions: no tools offered (a title request) -> "Stub session title"; after a tool
  message -> "The tool returned: <content>"; "echo hi" -> reasoning plus a bash call; "hostname"
  -> read /etc/hostname (outside the work folder: needs permission); "subagent" -> a task call;
  "fail" -> HTTP 400 with an error body; "Repeat: X" -> "You said: X"; else "Hello from the stub model.".

Every request is appended to the log as one JSON line {"path", "body"} before it is answered,
so a test can check exactly what a CLI sent. The chosen port is written to --port-file once the
server listens.
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time

PLAIN_ANTHROPIC = "Hello from the stub model. This is a streamed answer."
BLOCKS = re.compile(r"\bblocks:(\d+)")
SLOW_SECONDS = 6

log_lock = threading.Lock()
counter = [0]


def next_id(prefix):
    with log_lock:
        counter[0] += 1
        return f"{prefix}_{counter[0]:04d}"


def texts_of(content):
    """The text pieces of a message's content (a string or a list of blocks)."""
    if isinstance(content, str):
        return [content]
    out = []
    for block in content or []:
        if isinstance(block, dict) and isinstance(block.get("text"), str):
            out.append(block["text"])
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub-model"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.reply_json(404, {"error": {"type": "not_found_error", "message": "no such route"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {"unparsed": raw.decode("utf-8", "replace")}
        path = self.path.split("?", 1)[0]
        with log_lock, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if path == "/v1/messages":
            self.anthropic(body)
        elif path == "/v1/responses":
            self.openai_responses(body)
        elif path == "/v1/chat/completions":
            self.chat_completions(body)
        else:
            self.reply_json(404, {"error": {"type": "not_found_error", "message": "no such route"}})

    # --- plumbing -----------------------------------------------------------------------

    def reply_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def sse(self, event, data):
        self.wfile.write(f"event: {event}\ndata: {json.dumps(data)}\n\n".encode())
        self.wfile.flush()

    # --- Anthropic Messages -------------------------------------------------------------

    def anthropic(self, body):
        messages = [m for m in body.get("messages") or [] if m.get("role") != "system"]
        last = messages[-1] if messages else {}
        content = last.get("content")
        tool_result = None
        if isinstance(content, list):
            for block in content:
                if isinstance(block, dict) and block.get("type") == "tool_result":
                    tool_result = block
        text = "\n".join(texts_of(content))
        blocks = []  # (kind, payload)
        stop = "end_turn"
        if tool_result is not None:
            out = "\n".join(texts_of(tool_result.get("content"))).strip()
            blocks.append(("text", f"The command printed: {out}"))
        elif "write hi" in text:
            blocks += [("text", "I will run the command."),
                       ("tool_use", {"name": "Bash", "input": {"command": "echo hi > hi.txt",
                                                               "description": "Write hi to hi.txt"}})]
            stop = "tool_use"
        elif "echo hi" in text:
            blocks += [("text", "I will run the command."),
                       ("tool_use", {"name": "Bash", "input": {"command": "echo hi",
                                                               "description": "Print hi"}})]
            stop = "tool_use"
        elif BLOCKS.search(text):
            n = min(int(BLOCKS.search(text).group(1)), 20)
            asked = text.strip().splitlines()[-1] if text.strip() else ""
            blocks += [("text", f"Part {k} of {n} for: {asked}") for k in range(1, n + 1)]
        else:
            if "slow" in text:
                time.sleep(SLOW_SECONDS)
            blocks.append(("text", PLAIN_ANTHROPIC))
        if not body.get("stream"):
            self.reply_json(200, self.anthropic_message(body, blocks, stop))
            return
        self.start_sse()
        msg = self.anthropic_message(body, [], None)
        self.sse("message_start", {"type": "message_start", "message": msg})
        for i, (kind, payload) in enumerate(blocks):
            if kind == "text":
                self.sse("content_block_start", {"type": "content_block_start", "index": i,
                                                 "content_block": {"type": "text", "text": ""}})
                words = payload.split(" ")
                for j, w in enumerate(words):
                    piece = w if j == len(words) - 1 else w + " "
                    self.sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                     "delta": {"type": "text_delta", "text": piece}})
            else:
                self.sse("content_block_start", {"type": "content_block_start", "index": i,
                                                 "content_block": {"type": "tool_use", "id": next_id("toolu"),
                                                                   "name": payload["name"], "input": {}}})
                self.sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                 "delta": {"type": "input_json_delta",
                                                           "partial_json": json.dumps(payload["input"])}})
            self.sse("content_block_stop", {"type": "content_block_stop", "index": i})
        self.sse("message_delta", {"type": "message_delta",
                                   "delta": {"stop_reason": stop, "stop_sequence": None},
                                   "usage": {"output_tokens": 10}})
        self.sse("message_stop", {"type": "message_stop"})

    def anthropic_message(self, body, blocks, stop):
        content = []
        for kind, payload in blocks:
            if kind == "text":
                content.append({"type": "text", "text": payload})
            else:
                content.append({"type": "tool_use", "id": next_id("toolu"), "name": payload["name"],
                                "input": payload["input"]})
        return {"id": next_id("msg"), "type": "message", "role": "assistant",
                "model": body.get("model") or "stub-model", "content": content,
                "stop_reason": stop, "stop_sequence": None,
                "usage": {"input_tokens": 10, "output_tokens": 10 if blocks else 1}}

    # --- OpenAI Responses ---------------------------------------------------------------

    def openai_responses(self, body):
        items = body.get("input") or []
        if isinstance(items, str):
            items = [{"type": "message", "role": "user", "content": items}]
        last_output = None
        user_text = ""
        for item in items:
            if not isinstance(item, dict):
                continue
            if item.get("type") == "function_call_output":
                last_output = item
            elif item.get("role") == "user":
                last_output = None
                user_text = "\n".join(texts_of(item.get("content")))
        if "API_ERROR" in user_text and last_output is None:
            self.reply_json(400, {"error": {"type": "invalid_request_error", "code": None, "param": None,
                                            "message": "stub refuses this request"}})
            return
        out = []  # output items, each with its text deltas
        if last_output is not None:
            output = last_output.get("output")
            if not isinstance(output, str):
                output = "\n".join(texts_of(output))
            if "Output:" in output:  # exec_command's header lines come first
                output = output.split("Output:", 1)[1]
            out.append(self.message_item(f"The command ran. Its output was: {output.strip()}"))
        elif "RUN_SHELL" in user_text:
            out.append({"type": "reasoning", "id": next_id("rs"),
                        "summary": [{"type": "summary_text", "text": "Running the command."}]})
            out.append(self.call_item({"cmd": "echo hi"}))
        elif "NEED_APPROVAL" in user_text:
            out.append(self.call_item({"cmd": "touch /tmp/korv-stub-marker",
                                       "sandbox_permissions": "require_escalated",
                                       "justification": "The marker file lies outside the workspace."}))
        else:
            out.append(self.message_item(f"Hello from the stub model. You said: {user_text}"))
        resp_id = next_id("resp")
        self.start_sse()
        self.sse("response.created", {"type": "response.created",
                                      "response": {"id": resp_id, "status": "in_progress"}})
        for i, item in enumerate(out):
            if item["type"] == "message":
                text = item["content"][0]["text"]
                added = dict(item, status="in_progress", content=[])
                self.sse("response.output_item.added", {"type": "response.output_item.added",
                                                        "output_index": i, "item": added})
                words = text.split(" ")
                for j, w in enumerate(words):
                    piece = w if j == len(words) - 1 else w + " "
                    self.sse("response.output_text.delta", {"type": "response.output_text.delta",
                                                            "item_id": item["id"], "output_index": i,
                                                            "content_index": 0, "delta": piece})
            self.sse("response.output_item.done", {"type": "response.output_item.done",
                                                   "output_index": i, "item": item})
        self.sse("response.completed", {"type": "response.completed",
                                        "response": {"id": resp_id, "status": "completed", "output": out,
                                                     "usage": {"input_tokens": 10, "input_tokens_details": None,
                                                               "output_tokens": 10,
                                                               "output_tokens_details": None,
                                                               "total_tokens": 20}}})

    # --- OpenAI chat completions ---------------------------------------------------------

    def chat_completions(self, body):
        messages = body.get("messages") or []
        last = messages[-1] if messages else {}
        text = "\n".join(texts_of(last.get("content")))
        reasoning, content, call = None, None, None
        if not body.get("tools"):
            content = "Stub session title"
        elif last.get("role") == "tool":
            content = f"The tool returned: {text.strip()}"
        elif "fail" in text:
            self.reply_json(400, {"error": {"type": "invalid_request_error", "code": None, "param": None,
                                            "message": "stub refuses this request"}})
            return
        elif "echo hi" in text:
            reasoning = "The user wants the shell."
            call = ("bash", {"command": "echo hi", "description": "Print hi"})
        elif "hostname" in text:
            call = ("read", {"filePath": "/etc/hostname"})
        elif text.startswith("Repeat: "):
            content = "You said: " + text[len("Repeat: "):].strip()
        elif "subagent" in text:
            call = ("task", {"description": "Greet the user", "prompt": "Say hello to the user.",
                             "subagent_type": "general"})
        else:
            content = "Hello from the stub model."
        finish = "tool_calls" if call else "stop"
        tool_call = None
        if call:
            tool_call = {"id": next_id("call"), "type": "function",
                         "function": {"name": call[0], "arguments": json.dumps(call[1])}}
        cid = next_id("chatcmpl")
        model = body.get("model") or "stub-model"
        usage = {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}
        if not body.get("stream"):
            msg = {"role": "assistant", "content": content}
            if tool_call:
                msg["tool_calls"] = [tool_call]
            self.reply_json(200, {"id": cid, "object": "chat.completion", "created": int(time.time()),
                                  "model": model, "usage": usage,
                                  "choices": [{"index": 0, "message": msg, "finish_reason": finish}]})
            return

        def chunk(delta, finish_reason=None, with_usage=False):
            c = {"id": cid, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
                 "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
            if with_usage:
                c["usage"] = usage
            self.wfile.write(f"data: {json.dumps(c)}\n\n".encode())
            self.wfile.flush()

        self.start_sse()
        chunk({"role": "assistant", "content": ""})
        if reasoning:
            chunk({"reasoning_content": reasoning})
        if content:
            words = content.split(" ")
            for j, w in enumerate(words):
                chunk({"content": w if j == len(words) - 1 else w + " "})
        if tool_call:
            chunk({"tool_calls": [dict(tool_call, index=0)]})
        chunk({}, finish, with_usage=True)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()

    @staticmethod
    def message_item(text):
        return {"type": "message", "id": next_id("msg"), "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}

    @staticmethod
    def call_item(args):
        return {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                "name": "exec_command", "arguments": json.dumps(args), "status": "completed"}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.log_path = args.log
    open(args.log, "a").close()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
