-- The list of sessions ended by a logout, in the CONFIG database. The website keeps in it
-- the SHA-256 (lower-case hex) of each session cookie ended by a logout, never the cookie,
-- until the time (seconds since 1970) after which that cookie is too old anyway; the rows
-- past that time are deleted by the website itself. Without the table the website starts,
-- says once in its log that logout cannot end sessions on the server, and a copy of a
-- session cookie stays usable until it expires.
--
-- Run once with sqlcmd as a login that may create tables in CONFIG:
--   sqlcmd -S HOST -U sa -f 65001 -d CONFIG -i sql/sqlserver/revoked_session.sql
-- Running it again changes nothing.
IF OBJECT_ID(N'dbo.REVOKED_SESSION', N'U') IS NULL
CREATE TABLE dbo.REVOKED_SESSION (
  TOKEN_HASH      nvarchar(64)  NOT NULL CONSTRAINT PK_REVOKED_SESSION PRIMARY KEY,
  EXPIRES         bigint        NOT NULL
);
GO
-- The website's login needs to read, add and delete rows:
-- GRANT SELECT, INSERT, DELETE ON dbo.REVOKED_SESSION TO zarvo_web;
-- GO
