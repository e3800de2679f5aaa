-- The uses of pelko's exports on one ClickHouse server (written for 18.16, Debian's version).
--   clickhouse-client --multiquery < uses.sql
-- Rows come from `pelko export --format ndjson`, inserted with FORMAT JSONEachRow; see the README's
-- "Many machines" section for the periodic ingest, the queries and retention.

-- One row per use. A file exported again, in whole or in part, gives its uses again with the same
-- (source, use_id): the engine keeps one row per key when it merges parts in the background, and
-- FINAL (or GROUP BY source, use_id, or uniqExact(source, use_id)) is exact before the merges.
-- Copies of one use always fall into one partition, since their times are equal.
CREATE TABLE IF NOT EXISTS pelko_uses
(
    source       String,
    application  Nullable(String),
    feature_code String,
    interface    Nullable(String),
    action       String,
    -- Seconds since the epoch (UTC), exactly as exported: DateTime would wrap outside 1970-2106.
    time         Int64,
    time_text    String,
    use_id       String,
    -- The UTC day of the use, days since 1970-01-01 (rounded down, so times before 1970 count too).
    day          Int64 MATERIALIZED intDiv(time, 86400) - (time % 86400 < 0),
    -- Year * 100 + month of that day in the Gregorian calendar (202405), by integer arithmetic
    -- (days to civil date, in 400-year eras), exact for every Int64 time: toDate and toYYYYMM
    -- wrap outside their ranges. Parts are partitioned by it, so whole months are dropped at once.
    month        Int64 MATERIALIZED tupleElement(tuple(
                     day + 719468 AS z,
                     intDiv(z - if(z < 0, 146096, 0), 146097) AS era,
                     z - era * 146097 AS doe,
                     intDiv(doe - intDiv(doe, 1460) + intDiv(doe, 36524) - intDiv(doe, 146096), 365) AS yoe,
                     doe - (365 * yoe + intDiv(yoe, 4) - intDiv(yoe, 100)) AS doy,
                     intDiv(5 * doy + 2, 153) AS mp,
                     if(mp < 10, mp + 3, mp - 9) AS m,
                     (yoe + era * 400 + (m <= 2)) * 100 + m), 8)
)
ENGINE = ReplacingMergeTree()
PARTITION BY month
ORDER BY (source, use_id);

-- Uses per UTC day, source, feature, interface and action, kept as the exact set of use_ids
-- (uniqExact keeps a 128-bit hash of each), so that a use ingested twice counts once here too,
-- merged or not. A sorting key cannot hold a Nullable column: no interface is 'none' here.
CREATE TABLE IF NOT EXISTS pelko_uses_daily
(
    day          Int64,
    month        Int64,
    source       String,
    feature_code String,
    interface    String,
    action       String,
    uses         AggregateFunction(uniqExact, String)
)
ENGINE = AggregatingMergeTree()
PARTITION BY month
ORDER BY (day, source, feature_code, interface, action);

-- Fills pelko_uses_daily from every block inserted into pelko_uses.
CREATE MATERIALIZED VIEW IF NOT EXISTS pelko_uses_daily_feed TO pelko_uses_daily AS
SELECT day, month, source, feature_code, ifNull(interface, 'none') AS interface, action,
       uniqExactState(use_id) AS uses
FROM pelko_uses
GROUP BY day, month, source, feature_code, interface, action;

-- The daily counts, read: uses = the distinct uses of the group.
CREATE VIEW IF NOT EXISTS pelko_daily AS
SELECT day, source, feature_code, interface, action, uniqExactMerge(uses) AS uses
FROM pelko_uses_daily
GROUP BY day, source, feature_code, interface, action;
