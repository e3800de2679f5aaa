-- The uses of pelko's exports on a cluster named `pelko` (written for ClickHouse 18.16, Debian's
-- version). Run it on every server of the cluster:
--   clickhouse-client --multiquery < cluster.sql
-- The cluster comes from each server's configuration (remote_servers, see pelko-cluster.xml), since
-- ON CLUSTER needs ZooKeeper. Each server keeps its shard in the *_local tables, defined as in
-- uses.sql; the Distributed tables pelko_uses and pelko_uses_daily, and the view pelko_daily, read
-- and write the whole cluster under the names uses.sql gives one server, so the same queries and
-- the same ingest serve both.

-- This server's shard of the uses. Rows are sent to the shard of cityHash64(source), so every copy
-- of a use lands on one shard and is deduplicated there as on one server.
CREATE TABLE IF NOT EXISTS pelko_uses_local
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

-- This server's daily counts, fed from its own shard of the uses.
CREATE TABLE IF NOT EXISTS pelko_uses_daily_local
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

-- Fills pelko_uses_daily_local from every block inserted into this server's pelko_uses_local.
CREATE MATERIALIZED VIEW IF NOT EXISTS pelko_uses_daily_feed TO pelko_uses_daily_local AS
SELECT day, month, source, feature_code, ifNull(interface, 'none') AS interface, action,
       uniqExactState(use_id) AS uses
FROM pelko_uses_local
GROUP BY day, month, source, feature_code, interface, action;

-- The whole cluster's uses: insert here, with insert_distributed_sync = 1 so that the insert
-- returns only once every shard has stored its rows (otherwise they wait in a queue on this
-- server and a failure is no longer the client's). A String cannot be a sharding key.
-- day and month are ALIAS here, the same expressions as the shards' MATERIALIZED ones: a
-- Distributed table would compute MATERIALIZED columns itself and send them, which the shards
-- refuse; an ALIAS is not sent, and reads as the column does.
CREATE TABLE IF NOT EXISTS pelko_uses
(
    source       String,
    application  Nullable(String),
    feature_code String,
    interface    Nullable(String),
    action       String,
    time         Int64,
    time_text    String,
    use_id       String,
    day          Int64 ALIAS intDiv(time, 86400) - (time % 86400 < 0),
    month        Int64 ALIAS tupleElement(tuple(
                     day + 719468 AS z,
                     intDiv(z - if(z < 0, 146096, 0), 146097) AS era,
                     z - era * 146097 AS doe,
                     intDiv(doe - intDiv(doe, 1460) + intDiv(doe, 36524) - intDiv(doe, 146096), 365) AS yoe,
                     doe - (365 * yoe + intDiv(yoe, 4) - intDiv(yoe, 100)) AS doy,
                     intDiv(5 * doy + 2, 153) AS mp,
                     if(mp < 10, mp + 3, mp - 9) AS m,
                     (yoe + era * 400 + (m <= 2)) * 100 + m), 8)
)
ENGINE = Distributed(pelko, currentDatabase(), pelko_uses_local, cityHash64(source));

-- The whole cluster's daily counts (read only: they are fed on each shard).
CREATE TABLE IF NOT EXISTS pelko_uses_daily AS pelko_uses_daily_local
ENGINE = Distributed(pelko, currentDatabase(), pelko_uses_daily_local);

-- The daily counts, read: each source lives on one shard, so the merged sets are exact.
CREATE VIEW IF NOT EXISTS pelko_daily AS
SELECT day, source, feature_code, interface, action, uniqExactMerge(uses) AS uses
FROM pelko_uses_daily
GROUP BY day, source, feature_code, interface, action;
