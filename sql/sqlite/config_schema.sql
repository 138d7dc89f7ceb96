-- CONFIG: the website's own content, embedded (SQLite) form.
--
-- Run on the CONFIG database file itself (sqlite3 CONFIG.sqlite < config_schema.sql); the
-- server runs the same text when it creates a missing CONFIG.sqlite. Statements name their
-- tables without a database so that the file works both ways; every statement may be run
-- again on a database that already has the tables.
--
-- Behaviour kept in line with the SQL Server installation (sql/sqlserver/schema.sql):
--  * Text columns compare without regard to letter case (COLLATE NOCASE), as under the
--    server's Thai_CI_AS collation. NOCASE folds ASCII letters only; Thai has no case.
--  * PN_DATE is a DATE column, PN_TIME a TIME column. Text written into them is converted
--    the way SQL Server converts text into date and time(7) columns: '2025-03-07',
--    '2025/03/07', '20250307' (a time part after the date is dropped) give the stored form
--    '2025-03-07'; '14:05', '9:05', '14:05:00', '14:05:00.5' (optionally after a date) give
--    '14:05:00', '09:05:00', '14:05:00', '14:05:00.5'; empty text gives 1900-01-01 and
--    00:00:00 as on SQL Server. Text that names no valid date or time fails the statement
--    with SQL Server's message. (SQL Server also reads month names and AM/PM forms; those
--    are refused here.)
--  * PN_DATEEDIT and PN_TIMEEDIT are text columns: the edit form's texts are kept as sent
--    and shown as stored.
--  * Texts longer than the SQL Server column fail the statement as they would there.
--  * PN_ID is assigned by the database (an identity) and never reused.

CREATE TABLE IF NOT EXISTS NEWQZT_PN_STATUS (
  PNS_STATUS      NVARCHAR(10)  COLLATE NOCASE NOT NULL PRIMARY KEY,
  PNS_STATUSNAME  NVARCHAR(100) COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS NEWQZT_PN_TYPE (
  PNT_TYPE        NVARCHAR(10)  COLLATE NOCASE NOT NULL PRIMARY KEY,
  PNT_TYPENAME    NVARCHAR(100) COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS NEWQZT_PROMOTION_NEWS (
  PN_ID           INTEGER PRIMARY KEY AUTOINCREMENT,
  PN_NAME         NVARCHAR(255) COLLATE NOCASE,
  PN_DETAIL       TEXT          COLLATE NOCASE,
  PN_IMG_1        NVARCHAR(255) COLLATE NOCASE,
  PN_DATE         DATE,
  PN_TIME         TIME,
  PN_ALLDETAIL_1  TEXT          COLLATE NOCASE,
  PN_STATUS       NVARCHAR(10)  COLLATE NOCASE,
  PN_TYPE         NVARCHAR(10)  COLLATE NOCASE,
  PN_IMG_2        NVARCHAR(255) COLLATE NOCASE,
  PN_IMG_3        NVARCHAR(255) COLLATE NOCASE,
  PN_IMG_4        NVARCHAR(255) COLLATE NOCASE,
  PN_ALLDETAIL_2  TEXT          COLLATE NOCASE,
  PN_ALLDETAIL_3  TEXT          COLLATE NOCASE,
  PN_ALLDETAIL_4  TEXT          COLLATE NOCASE,
  PN_STATUSCLOSE  NVARCHAR(10)  COLLATE NOCASE,
  US_NAME         NVARCHAR(50)  COLLATE NOCASE,
  US_NAMEEDIT     NVARCHAR(50)  COLLATE NOCASE,
  PN_DATEEDIT     NVARCHAR(30)  COLLATE NOCASE,
  PN_TIMEEDIT     NVARCHAR(30)  COLLATE NOCASE,
  -- The last day the item is shown to visitors; NULL: no end. Added after the first
  -- installations: the server adds it to an older file when it starts.
  PN_DATE_END     DATE
);

CREATE INDEX IF NOT EXISTS NEWQZT_PROMOTION_NEWS_STATUS ON NEWQZT_PROMOTION_NEWS (PN_STATUS, PN_ID);

-- Lengths, checked before the row is written.
CREATE TRIGGER IF NOT EXISTS NEWQZT_PROMOTION_NEWS_LEN_INS
BEFORE INSERT ON NEWQZT_PROMOTION_NEWS
WHEN length(NEW.PN_NAME) > 255 OR length(NEW.PN_IMG_1) > 255 OR length(NEW.PN_IMG_2) > 255
  OR length(NEW.PN_IMG_3) > 255 OR length(NEW.PN_IMG_4) > 255 OR length(NEW.PN_STATUS) > 10
  OR length(NEW.PN_TYPE) > 10 OR length(NEW.PN_STATUSCLOSE) > 10 OR length(NEW.US_NAME) > 50
  OR length(NEW.US_NAMEEDIT) > 50 OR length(NEW.PN_DATEEDIT) > 30 OR length(NEW.PN_TIMEEDIT) > 30
BEGIN
  SELECT RAISE(ABORT, 'String or binary data would be truncated.');
END;

CREATE TRIGGER IF NOT EXISTS NEWQZT_PROMOTION_NEWS_LEN_UPD
BEFORE UPDATE ON NEWQZT_PROMOTION_NEWS
WHEN length(NEW.PN_NAME) > 255 OR length(NEW.PN_IMG_1) > 255 OR length(NEW.PN_IMG_2) > 255
  OR length(NEW.PN_IMG_3) > 255 OR length(NEW.PN_IMG_4) > 255 OR length(NEW.PN_STATUS) > 10
  OR length(NEW.PN_TYPE) > 10 OR length(NEW.PN_STATUSCLOSE) > 10 OR length(NEW.US_NAME) > 50
  OR length(NEW.US_NAMEEDIT) > 50 OR length(NEW.PN_DATEEDIT) > 30 OR length(NEW.PN_TIMEEDIT) > 30
BEGIN
  SELECT RAISE(ABORT, 'String or binary data would be truncated.');
END;

-- Date and time conversion. The written row is rewritten with the stored forms; when a
-- non-NULL text had no stored form the statement fails and nothing of it stays.
-- The two triggers hold the same two expressions: keep them alike.
CREATE TRIGGER IF NOT EXISTS NEWQZT_PROMOTION_NEWS_DT_INS
AFTER INSERT ON NEWQZT_PROMOTION_NEWS
BEGIN
  UPDATE NEWQZT_PROMOTION_NEWS SET
    PN_DATE = (
      SELECT CASE
        WHEN t = '' THEN '1900-01-01'
        WHEN d IS NOT NULL AND substr(d, 1, 4) <> '0000' AND date(d, '+0 days') = d
             AND (r = '' OR (substr(r, 1, 1) IN (' ', 'T')
                  AND time(CASE WHEN ltrim(substr(r, 2)) GLOB '[0-9]:*' THEN '0' ELSE '' END
                           || ltrim(substr(r, 2))) IS NOT NULL))
          THEN d
        END
      FROM (SELECT t,
              CASE
                WHEN t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
                  OR t GLOB '[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]*'
                  THEN substr(t, 1, 4) || '-' || substr(t, 6, 2) || '-' || substr(t, 9, 2)
                WHEN t GLOB '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]'
                  THEN substr(t, 1, 4) || '-' || substr(t, 5, 2) || '-' || substr(t, 7, 2)
              END AS d,
              CASE WHEN t GLOB '[0-9][0-9][0-9][0-9][-/][0-9][0-9][-/][0-9][0-9]*' THEN substr(t, 11) ELSE '' END AS r
            FROM (SELECT trim(CAST(NEW.PN_DATE AS TEXT)) AS t))),
    PN_TIME = (
      SELECT CASE
        WHEN t = '' THEN '00:00:00'
        WHEN (s GLOB '[0-9][0-9]:[0-9][0-9]' OR s GLOB '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
              OR (s GLOB '[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9]*' AND NOT substr(s, 10) GLOB '*[^0-9]*'
                  AND length(s) <= 16))
             AND CAST(substr(s, 1, 2) AS INTEGER) <= 23 AND CAST(substr(s, 4, 2) AS INTEGER) <= 59
             AND CAST(coalesce(nullif(substr(s, 7, 2), ''), '0') AS INTEGER) <= 59
          THEN substr(s, 1, 5) || ':' || CASE WHEN length(s) >= 8 THEN substr(s, 7, 2) ELSE '00' END
               || CASE WHEN rtrim(substr(s, 10), '0') <> '' THEN '.' || rtrim(substr(s, 10), '0') ELSE '' END
        END
      FROM (SELECT t, CASE WHEN u GLOB '[0-9]:*' THEN '0' || u ELSE u END AS s
            FROM (SELECT t,
                    CASE
                      WHEN t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][ T]*'
                           AND date(substr(t, 1, 10), '+0 days') = substr(t, 1, 10)
                        THEN ltrim(substr(t, 12))
                      ELSE t
                    END AS u
                  FROM (SELECT trim(CAST(NEW.PN_TIME AS TEXT)) AS t))))
  WHERE PN_ID = NEW.PN_ID;
  SELECT RAISE(ABORT, 'Conversion failed when converting date and/or time from character string.')
  FROM NEWQZT_PROMOTION_NEWS
  WHERE PN_ID = NEW.PN_ID
    AND ((PN_DATE IS NULL AND NEW.PN_DATE IS NOT NULL) OR (PN_TIME IS NULL AND NEW.PN_TIME IS NOT NULL));
END;

CREATE TRIGGER IF NOT EXISTS NEWQZT_PROMOTION_NEWS_DT_UPD
AFTER UPDATE OF PN_DATE, PN_TIME ON NEWQZT_PROMOTION_NEWS
WHEN NEW.PN_DATE IS NOT OLD.PN_DATE OR NEW.PN_TIME IS NOT OLD.PN_TIME
BEGIN
  UPDATE NEWQZT_PROMOTION_NEWS SET
    PN_DATE = (
      SELECT CASE
        WHEN t = '' THEN '1900-01-01'
        WHEN d IS NOT NULL AND substr(d, 1, 4) <> '0000' AND date(d, '+0 days') = d
             AND (r = '' OR (substr(r, 1, 1) IN (' ', 'T')
                  AND time(CASE WHEN ltrim(substr(r, 2)) GLOB '[0-9]:*' THEN '0' ELSE '' END
                           || ltrim(substr(r, 2))) IS NOT NULL))
          THEN d
        END
      FROM (SELECT t,
              CASE
                WHEN t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
                  OR t GLOB '[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]*'
                  THEN substr(t, 1, 4) || '-' || substr(t, 6, 2) || '-' || substr(t, 9, 2)
                WHEN t GLOB '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]'
                  THEN substr(t, 1, 4) || '-' || substr(t, 5, 2) || '-' || substr(t, 7, 2)
              END AS d,
              CASE WHEN t GLOB '[0-9][0-9][0-9][0-9][-/][0-9][0-9][-/][0-9][0-9]*' THEN substr(t, 11) ELSE '' END AS r
            FROM (SELECT trim(CAST(NEW.PN_DATE AS TEXT)) AS t))),
    PN_TIME = (
      SELECT CASE
        WHEN t = '' THEN '00:00:00'
        WHEN (s GLOB '[0-9][0-9]:[0-9][0-9]' OR s GLOB '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
              OR (s GLOB '[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9]*' AND NOT substr(s, 10) GLOB '*[^0-9]*'
                  AND length(s) <= 16))
             AND CAST(substr(s, 1, 2) AS INTEGER) <= 23 AND CAST(substr(s, 4, 2) AS INTEGER) <= 59
             AND CAST(coalesce(nullif(substr(s, 7, 2), ''), '0') AS INTEGER) <= 59
          THEN substr(s, 1, 5) || ':' || CASE WHEN length(s) >= 8 THEN substr(s, 7, 2) ELSE '00' END
               || CASE WHEN rtrim(substr(s, 10), '0') <> '' THEN '.' || rtrim(substr(s, 10), '0') ELSE '' END
        END
      FROM (SELECT t, CASE WHEN u GLOB '[0-9]:*' THEN '0' || u ELSE u END AS s
            FROM (SELECT t,
                    CASE
                      WHEN t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][ T]*'
                           AND date(substr(t, 1, 10), '+0 days') = substr(t, 1, 10)
                        THEN ltrim(substr(t, 12))
                      ELSE t
                    END AS u
                  FROM (SELECT trim(CAST(NEW.PN_TIME AS TEXT)) AS t))))
  WHERE PN_ID = NEW.PN_ID;
  SELECT RAISE(ABORT, 'Conversion failed when converting date and/or time from character string.')
  FROM NEWQZT_PROMOTION_NEWS
  WHERE PN_ID = NEW.PN_ID
    AND ((PN_DATE IS NULL AND NEW.PN_DATE IS NOT NULL) OR (PN_TIME IS NULL AND NEW.PN_TIME IS NOT NULL));
END;

-- Sessions ended by a logout: the SHA-256 (lower-case hex) of the session cookie's value
-- and the time (seconds since 1970) after which that cookie is refused for its age anyway
-- and the row may go.
CREATE TABLE IF NOT EXISTS REVOKED_SESSION (
  TOKEN_HASH      NVARCHAR(64)  NOT NULL PRIMARY KEY,
  EXPIRES         BIGINT        NOT NULL
);
