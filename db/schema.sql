-- Tables the server reads and writes. The server creates none of them; this file is
-- loaded by scripts/dev-db (and may be loaded again: every statement is idempotent).
-- Column types are exact: the server reads `confidence` as a 4-byte real and binds its
-- times as 64-bit integers, so these must stay `real` and `bigint`.

-- Classified domains, filled outside the server; the URL check raises hit_count and
-- last_updated (nanoseconds since the Unix epoch).
CREATE TABLE IF NOT EXISTS domains (
    domain        text   NOT NULL PRIMARY KEY,  -- compared exactly, case-sensitive
    category      text   NOT NULL,
    subcategory   text,
    confidence    real   NOT NULL,
    source        text   NOT NULL,
    content_title text,
    content_desc  text,
    hit_count     bigint NOT NULL DEFAULT 0,
    last_updated  bigint NOT NULL DEFAULT 0
);

-- Blocked domains, filled outside the server; only rows with active = true count.
CREATE TABLE IF NOT EXISTS blocklist (
    domain   text,
    category text NOT NULL,
    active   boolean
);
CREATE INDEX IF NOT EXISTS blocklist_domain_idx ON blocklist (domain);

-- The action per category; only rows of school 'central' are read.
CREATE TABLE IF NOT EXISTS policies (
    school_id text,
    category  text,
    action    text NOT NULL
);
CREATE INDEX IF NOT EXISTS policies_school_category_idx ON policies (school_id, category);

-- One row per URL-check verdict. request_id is a 32-bit digest prefix of the URL, so
-- it repeats by design: no unique key on it.
CREATE TABLE IF NOT EXISTS traffic_logs (
    request_id   text   NOT NULL,
    device_id    text   NOT NULL,
    school_id    text   NOT NULL,
    url          text   NOT NULL,
    domain       text   NOT NULL,
    decision     text   NOT NULL,
    tier         text   NOT NULL,
    category     text,
    reason       text   NOT NULL,
    timestamp_ns bigint NOT NULL
);
-- A decision is its request id, device and time: a row written again after an insert
-- whose outcome was unknown (a lost connection) is added only where none of the same
-- decision is stored, found through this index. On a large existing table, create it
-- beforehand with CREATE INDEX CONCURRENTLY (under this name), so that inserts go on
-- meanwhile.
CREATE INDEX IF NOT EXISTS traffic_logs_timestamp_idx ON traffic_logs (timestamp_ns);

-- Domains waiting to be crawled. The unique key on domain is the conflict target of
-- the server's INSERT ... ON CONFLICT (domain) DO NOTHING; without it nothing queues.
CREATE TABLE IF NOT EXISTS cruncher_queue (
    domain       text   NOT NULL UNIQUE,
    url          text   NOT NULL,
    status       text   NOT NULL,  -- 'pending' when queued; 'done' is set outside the server
    submitted_at bigint NOT NULL
);
