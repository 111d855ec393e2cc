// The landing page's live parts: health and counts from the API, and the URL test.
// Every value from the server is shown as text (textContent), never as markup.
'use strict';

const UNAVAILABLE = 'unavailable';

// The JSON answer of a GET, or null when the request fails, the status is not 200 or
// the body is not JSON.
async function getJson(path) {
    try {
        const response = await fetch(path, {cache: 'no-store'});
        if (response.status !== 200) return null;
        return await response.json();
    } catch (e) {
        return null;
    }
}

function showText(element, text, className) {
    element.textContent = text;
    element.className = className || '';
}

async function loadHealth() {
    const cell = document.getElementById('health');
    const answer = await getJson('/api/v1/health');
    if (!answer || typeof answer.status !== 'string') {
        showText(cell, UNAVAILABLE, 'unavailable');
    } else if (answer.status === 'healthy') {
        showText(cell, 'healthy', 'ok');
    } else {
        const message = typeof answer.msg === 'string' ? ': ' + answer.msg : '';
        showText(cell, answer.status + message, 'bad');
    }
}

async function loadCounts() {
    const answer = await getJson('/api/v1/stats');
    const counts = answer && typeof answer === 'object' && !('error' in answer) ? answer : null;
    for (const cell of document.querySelectorAll('[data-count]')) {
        const value = counts ? counts[cell.dataset.count] : undefined;
        if (typeof value === 'number') {
            showText(cell, value.toLocaleString('en-US'), '');
        } else {
            showText(cell, UNAVAILABLE, 'unavailable');
        }
    }
}

function refresh() {
    return Promise.all([loadHealth(), loadCounts()]);
}

// The verdict of an answer of POST /api/v1/filter/check: the block decision's first row
// under pipeline.final (classifier chain), else the answer's own "decision" (domain
// table and blocklist exits).
function verdictOf(answer) {
    const final = answer && answer.pipeline ? answer.pipeline.final : undefined;
    const row = (final && final[0]) || final || {};
    return {
        decision: String(row.decision || (answer && answer.decision) || 'unknown'),
        category: row.category || (answer && answer.category),
        reason: row.reason || (answer && answer.reason),
        tier: answer && answer.tier,
    };
}

function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (className) e.className = className;
    return e;
}

function showVerdict(answer) {
    const verdict = verdictOf(answer);
    const badgeClass = verdict.decision === 'block' ? 'badge-block'
        : verdict.decision === 'allow' ? 'badge-allow' : 'badge-other';
    const line = element('p', 'Decision: ', 'verdict');
    line.appendChild(element('span', verdict.decision.toUpperCase(), 'badge ' + badgeClass));

    const details = element('dl', undefined, 'details');
    for (const [label, value] of [['Category', verdict.category], ['Reason', verdict.reason],
                                  ['Decided by', verdict.tier]]) {
        if (typeof value !== 'string' || value === '') continue;
        details.appendChild(element('dt', label));
        details.appendChild(element('dd', value));
    }
    const raw = element('details');
    raw.appendChild(element('summary', 'Full answer'));
    raw.appendChild(element('pre', JSON.stringify(answer, null, 2)));

    document.getElementById('check-result').replaceChildren(line, details, raw);
}

async function checkUrl(event) {
    event.preventDefault();
    const url = document.getElementById('check-url').value;
    const result = document.getElementById('check-result');
    let answer;
    try {
        const response = await fetch('/api/v1/filter/check', {
            method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({url: url, device_id: 'test-device'}),
        });
        answer = await response.json();
    } catch (e) {
        result.replaceChildren(element('p', 'The check failed: the server gave no JSON answer.', 'bad'));
        return;
    }
    showVerdict(answer);
}

document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('check-form').addEventListener('submit', checkUrl);
    document.getElementById('refresh').addEventListener('click', refresh);
    refresh();
});
