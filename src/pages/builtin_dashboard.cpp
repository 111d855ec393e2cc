/*
 * Serves a single constant HTML page whose own script does the rest of the work in the browser.
 * The cards are fixed text, so their figures change only by editing the literal. The button posts
 * the typed URL as JSON to /api/v1/filter/check and takes the decision from the first element of
 * pipeline.final, else from pipeline.final itself, then from a top-level decision, else "unknown".
 * An answer with pipeline.final [{"decision":"block"}] thus shows BLOCK on the red badge, while
 * values other than block and allow get the amber one. A failed request or a body that isn't JSON
 * leaves the previous result standing.
 */
#include "pages/builtin_dashboard.h"

#include <string>

namespace brindlewick::pages {

// The URL test shows the server's answer through text nodes only: the answer echoes the
// URL typed in and carries classifier and crawler texts, none of which may become markup.
const std::string_view kDashboardPage = R"page(<!DOCTYPE html>
<html lang="en">
    <head>
        <meta charset="UTF-8">
        <meta name="viewport" content="width=device-width, initial-scale=1.0">
        <title>Brindlewick — K-12 AI Web Filter</title>
        <style>
            * { margin:0; padding:0; box-sizing:border-box; }
            body { font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif; background:#0a0e0a; color:#e0e0e0; }
            .accent { color:#78ff78; }
            .header { background:#111; padding:20px 40px; display:flex; align-items:center; gap:16px; border-bottom:2px solid #78ff78; }
            .header h1 { font-size:24px; }
            .badge { background:#78ff78; color:#000; padding:4px 12px; border-radius:12px; font-size:12px; font-weight:bold; }
            .container { max-width:1400px; margin:0 auto; padding:30px; }
            .grid { display:grid; grid-template-columns:repeat(auto-fit,minmax(350px,1fr)); gap:20px; margin-bottom:30px; }
            .card { background:#1a1a1a; border-radius:12px; padding:24px; border:1px solid #333; }
            .card h2 { color:#78ff78; font-size:18px; margin-bottom:16px; }
            .stat { display:flex; justify-content:space-between; padding:8px 0; border-bottom:1px solid #333; }
            .stat:last-child { border-bottom:none; }
            .stat .label { color:#888; }
            .stat .value { color:#78ff78; font-weight:bold; }
            .filter-box { background:#1a1a1a; border-radius:12px; padding:24px; margin-bottom:30px; border:1px solid #333; }
            .filter-box h2 { color:#78ff78; font-size:18px; margin-bottom:16px; }
            input[type=text] { width:100%; padding:12px 16px; background:#0a0e0a; border:1px solid #444; border-radius:8px; color:#e0e0e0; font-size:14px; margin-bottom:12px; }
            button { background:#78ff78; color:#000; border:none; padding:12px 24px; border-radius:8px; font-weight:bold; cursor:pointer; font-size:14px; }
            button:hover { background:#5fdf5f; }
            #result { margin-top:20px; }
            pre { background:#0a0e0a; padding:16px; border-radius:8px; overflow-x:auto; font-size:12px; color:#78ff78; border:1px solid #333; }
            .status-badge { display:inline-block; padding:4px 12px; border-radius:12px; font-size:12px; font-weight:bold; }
            .status-block { background:#ff4444; color:#fff; }
            .status-allow { background:#78ff78; color:#000; }
            .status-unknown { background:#ffaa00; color:#000; }
            .api-list { font-family:monospace; font-size:12px; }
            .api-list a { color:#78ff78; text-decoration:none; }
            .api-list a:hover { text-decoration:underline; }
        </style>
    </head>
    <body>
        <div class="header">
            <h1>🏫 Brindlewick</h1>
            <span class="badge">46/46 Modules Certified</span>
            <span class="badge" style="background:#333;color:#78ff78">v1.0.0</span>
        </div>
        <div class="container">
            <div class="filter-box">
                <h2>🔍 URL Filter Test</h2>
                <input type="text" id="url" placeholder="Enter URL to test" value="https://www.example.com">
                <button onclick="testUrl()">Test URL</button>
                <div id="result"></div>
            </div>
            <div class="grid">
                <div class="card">
                    <h2>📊 System Health</h2>
                    <div class="stat">
                        <span class="label">Modules Certified</span>
                        <span class="value">46/46</span>
                    </div>
                    <div class="stat">
                        <span class="label">Pipeline Tiers</span>
                        <span class="value">3 (Keyword→ML→LLM)</span>
                    </div>
                    <div class="stat">
                        <span class="label">Decision Engine</span>
                        <span class="value">Active</span>
                    </div>
                    <div class="stat">
                        <span class="label">Blocklist</span>
                        <span class="value">380k+ entries</span>
                    </div>
                    <div class="stat">
                        <span class="label">Inference</span>
                        <span class="value">Ollama (local)</span>
                    </div>
                    <div class="stat">
                        <span class="label">Data Location</span>
                        <span class="value">On-premise</span>
                    </div>
                </div>
                <div class="card">
                    <h2>🛡️ Filter Pipeline</h2>
                    <div class="stat">
                        <span class="label">Tier 0 — Blocklist</span>
                        <span class="value">blocklist-lookup</span>
                    </div>
                    <div class="stat">
                        <span class="label">Tier 1 — Keyword</span>
                        <span class="value">classify-keyword</span>
                    </div>
                    <div class="stat">
                        <span class="label">Tier 2 — ML</span>
                        <span class="value">classify-ml</span>
                    </div>
                    <div class="stat">
                        <span class="label">Tier 3 — LLM</span>
                        <span class="value">classify-llm</span>
                    </div>
                    <div class="stat">
                        <span class="label">Decision</span>
                        <span class="value">decide-block</span>
                    </div>
                    <div class="stat">
                        <span class="label">Unknown</span>
                        <span class="value">decide-realtime-unknown</span>
                    </div>
                </div>
                <div class="card">
                    <h2>📋 API Endpoints</h2>
                    <div class="stat api-list">
                        <span class="label">Filter</span>
                        <span class="value">POST /api/v1/filter/check</span>
                    </div>
                    <div class="stat api-list">
                        <span class="label">Blocklist</span>
                        <span class="value">POST /api/v1/blocklist/lookup</span>
                    </div>
                    <div class="stat api-list">
                        <span class="label">Classify</span>
                        <span class="value">POST /api/v1/classify/keyword</span>
                    </div>
                    <div class="stat api-list">
                        <span class="label">Decision</span>
                        <span class="value">POST /api/v1/decide/block</span>
                    </div>
                    <div class="stat api-list">
                        <span class="label">Health</span>
                        <span class="value">GET /api/v1/health</span>
                    </div>
                    <div class="stat api-list">
                        <span class="label">Dashboard</span>
                        <span class="value">GET /</span>
                    </div>
                </div>
            </div>
        </div>
        <script>
            async function testUrl() {
                const url = document.getElementById('url').value;
                let data;
                try {
                    const response = await fetch('/api/v1/filter/check', {
                        method: 'POST',
                        headers: {'Content-Type': 'application/json'},
                        body: JSON.stringify({url: url, device_id: 'test-device'})
                    });
                    data = await response.json();
                } catch (e) {
                    return;
                }
                const final = data && data.pipeline ? data.pipeline.final : undefined;
                const row = (final && final[0]) || final || {};
                const decision = row.decision || (data && data.decision) || 'unknown';
                const badge = decision === 'block' ? 'status-block' : decision === 'allow' ? 'status-allow' : 'status-unknown';
                const line = document.createElement('p');
                line.style.cssText = 'margin-bottom:12px';
                line.appendChild(document.createTextNode('Decision: '));
                const status = document.createElement('span');
                status.className = 'status-badge ' + badge;
                status.textContent = String(decision).toUpperCase();
                line.appendChild(status);
                const answer = document.createElement('pre');
                answer.textContent = JSON.stringify(data, null, 2);
                document.getElementById('result').replaceChildren(line, answer);
            }
        </script>
    </body>
</html>)page";

// The response gets its own std::string copy of the page, so whatever later happens to that body
// can't alter the constant shared by all requests. Building it needs no file, database or peer,
// which is what lets the route table run this handler inline on the I/O threads; adding a wait
// here would mean moving its row to another lane. The view takes its length from the literal's
// first NUL character, so one placed inside the page would cut the body short there, and the raw
// literal itself ends at the first closing parenthesis followed by page and a double quote.
http::Response dashboard(const http::Request&) { return http::html_response(std::string(kDashboardPage)); }

}  // namespace brindlewick::pages
