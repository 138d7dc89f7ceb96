-- The tables of the website on SQL Server, for a test installation. A production server
-- already has them (ZARVODB is the company's ERP database); the website never creates,
-- alters or drops a table itself.
--
-- Run with sqlcmd as a login that may create databases, reading the file as UTF-8:
--   sqlcmd -S HOST -U sa -f 65001 -i sql/sqlserver/schema.sql
-- then the demo data, each file in its own database:
--   sqlcmd -S HOST -U sa -f 65001 -d CONFIG  -i sql/demo/config_data.sql
--   sqlcmd -S HOST -U sa -f 65001 -d ZARVODB -i sql/demo/zarvodb_data.sql
-- Every step may be run again: what exists is left as it is.
--
-- Both databases use a Thai, case-insensitive collation: text compares without regard to
-- letter case, and Thai text in the demo files' plain '...' literals keeps its letters.
-- The embedded form of the same tables is sql/sqlite/*.sql; keep the two alike.

IF DB_ID(N'CONFIG') IS NULL CREATE DATABASE CONFIG COLLATE Thai_CI_AS;
GO
IF DB_ID(N'ZARVODB') IS NULL CREATE DATABASE ZARVODB COLLATE Thai_CI_AS;
GO

-------------------------------------------------------------------------------
-- CONFIG: the website's content
-------------------------------------------------------------------------------
USE CONFIG;
GO

IF OBJECT_ID(N'dbo.NEWQZT_PN_STATUS', N'U') IS NULL
CREATE TABLE dbo.NEWQZT_PN_STATUS (
  PNS_STATUS      nvarchar(10)  NOT NULL CONSTRAINT PK_NEWQZT_PN_STATUS PRIMARY KEY,
  PNS_STATUSNAME  nvarchar(100) NULL
);
GO

IF OBJECT_ID(N'dbo.NEWQZT_PN_TYPE', N'U') IS NULL
CREATE TABLE dbo.NEWQZT_PN_TYPE (
  PNT_TYPE        nvarchar(10)  NOT NULL CONSTRAINT PK_NEWQZT_PN_TYPE PRIMARY KEY,
  PNT_TYPENAME    nvarchar(100) NULL
);
GO

-- One row per promotion or news item. PN_DATE and PN_TIME receive the forms' texts and
-- are converted by the server; PN_DATEEDIT and PN_TIMEEDIT keep the edit form's texts
-- as sent.
IF OBJECT_ID(N'dbo.NEWQZT_PROMOTION_NEWS', N'U') IS NULL
CREATE TABLE dbo.NEWQZT_PROMOTION_NEWS (
  PN_ID           bigint IDENTITY(1,1) NOT NULL CONSTRAINT PK_NEWQZT_PROMOTION_NEWS PRIMARY KEY,
  PN_NAME         nvarchar(255) NULL,
  PN_DETAIL       nvarchar(max) NULL,
  PN_IMG_1        nvarchar(255) NULL,
  PN_DATE         date          NULL,
  PN_TIME         time(7)       NULL,
  PN_ALLDETAIL_1  nvarchar(max) NULL,
  PN_STATUS       nvarchar(10)  NULL,
  PN_TYPE         nvarchar(10)  NULL,
  PN_IMG_2        nvarchar(255) NULL,
  PN_IMG_3        nvarchar(255) NULL,
  PN_IMG_4        nvarchar(255) NULL,
  PN_ALLDETAIL_2  nvarchar(max) NULL,
  PN_ALLDETAIL_3  nvarchar(max) NULL,
  PN_ALLDETAIL_4  nvarchar(max) NULL,
  PN_STATUSCLOSE  nvarchar(10)  NULL,
  US_NAME         nvarchar(50)  NULL,
  US_NAMEEDIT     nvarchar(50)  NULL,
  PN_DATEEDIT     nvarchar(30)  NULL,
  PN_TIMEEDIT     nvarchar(30)  NULL,
  PN_DATE_END     date          NULL
);
GO
-- The end date, on a table made before it existed (also in date_end.sql).
IF COL_LENGTH(N'dbo.NEWQZT_PROMOTION_NEWS', N'PN_DATE_END') IS NULL
ALTER TABLE dbo.NEWQZT_PROMOTION_NEWS ADD PN_DATE_END date NULL;
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_NEWQZT_PROMOTION_NEWS_STATUS')
CREATE INDEX IX_NEWQZT_PROMOTION_NEWS_STATUS ON dbo.NEWQZT_PROMOTION_NEWS (PN_STATUS, PN_ID);
GO

-- Sessions ended by a logout (also in revoked_session.sql, for an installation that has
-- the other tables already).
IF OBJECT_ID(N'dbo.REVOKED_SESSION', N'U') IS NULL
CREATE TABLE dbo.REVOKED_SESSION (
  TOKEN_HASH      nvarchar(64)  NOT NULL CONSTRAINT PK_REVOKED_SESSION PRIMARY KEY,
  EXPIRES         bigint        NOT NULL
);
GO

-------------------------------------------------------------------------------
-- ZARVODB: the ERP tables the website reads, with some of the ERP's own columns
-------------------------------------------------------------------------------
USE ZARVODB;
GO

IF OBJECT_ID(N'dbo.EMPLOYEE', N'U') IS NULL
CREATE TABLE dbo.EMPLOYEE (
  EMP_ID         nvarchar(20)  NOT NULL CONSTRAINT PK_EMPLOYEE PRIMARY KEY,
  US_NAME        nvarchar(50)  NULL,
  BARCODE        nvarchar(30)  NULL,
  US_PASSWD      nvarchar(50)  NULL,
  TNAME          nvarchar(20)  NULL,
  FNAME          nvarchar(100) NULL,
  LNAME          nvarchar(100) NULL,
  NICK           nvarchar(50)  NULL,
  EM_STATUS      nvarchar(5)   NULL,
  BR_CODE        nvarchar(10)  NULL,
  POSITION_NAME  nvarchar(100) NULL,
  START_DATE     date          NULL,
  MOBILE         nvarchar(20)  NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_EMPLOYEE_US_NAME')
CREATE INDEX IX_EMPLOYEE_US_NAME ON dbo.EMPLOYEE (US_NAME);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_EMPLOYEE_BARCODE')
CREATE INDEX IX_EMPLOYEE_BARCODE ON dbo.EMPLOYEE (BARCODE);
GO

IF OBJECT_ID(N'dbo.PROV', N'U') IS NULL
CREATE TABLE dbo.PROV (
  PR_CODE        nvarchar(2)   NOT NULL CONSTRAINT PK_PROV PRIMARY KEY,
  PR_NAME        nvarchar(100) NULL,
  PR_NAME_ENG    nvarchar(100) NULL,
  GEO_NAME       nvarchar(50)  NULL
);
GO

IF OBJECT_ID(N'dbo.BRANCH', N'U') IS NULL
CREATE TABLE dbo.BRANCH (
  BR_CODE        nvarchar(10)  NOT NULL CONSTRAINT PK_BRANCH PRIMARY KEY,
  BR_NAME        nvarchar(200) NULL,
  PR_CODE        nvarchar(2)   NULL,
  ADDRESS        nvarchar(500) NULL,
  MOBILE         nvarchar(50)  NULL,
  gps_n          nvarchar(30)  NULL,
  gps_e          nvarchar(30)  NULL,
  TEL            nvarchar(50)  NULL,
  BR_STATUS      nvarchar(5)   NULL,
  OPEN_DATE      date          NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_BRANCH_PR_CODE')
CREATE INDEX IX_BRANCH_PR_CODE ON dbo.BRANCH (PR_CODE);
GO

IF OBJECT_ID(N'dbo.product_basebrand', N'U') IS NULL
CREATE TABLE dbo.product_basebrand (
  SERIE_NO       nvarchar(5)   NOT NULL,
  BRAND_NO       nvarchar(5)   NOT NULL,
  BRAND_NAME     nvarchar(100) NULL,
  BRAND_NAME_TH  nvarchar(100) NULL,
  BRAND_STATUS   nvarchar(5)   NULL,
  CONSTRAINT PK_product_basebrand PRIMARY KEY (SERIE_NO, BRAND_NO)
);
GO

IF OBJECT_ID(N'dbo.PRODUCT_FAMILY', N'U') IS NULL
CREATE TABLE dbo.PRODUCT_FAMILY (
  SERIE_NO       nvarchar(5)   NOT NULL,
  BRAND_NO       nvarchar(5)   NOT NULL,
  FML_NO         nvarchar(10)  NOT NULL,
  FML_NAME       nvarchar(100) NULL,
  FML_TYPE       nvarchar(50)  NULL,
  CONSTRAINT PK_PRODUCT_FAMILY PRIMARY KEY (SERIE_NO, BRAND_NO, FML_NO)
);
GO

IF OBJECT_ID(N'dbo.PRODUCT_PRODUCTDATA', N'U') IS NULL
CREATE TABLE dbo.PRODUCT_PRODUCTDATA (
  PRODUCT_NO       nvarchar(30)  NOT NULL CONSTRAINT PK_PRODUCT_PRODUCTDATA PRIMARY KEY,
  SERIE_NO         nvarchar(5)   NULL,
  BRAND_NO         nvarchar(5)   NULL,
  FML_NO           nvarchar(10)  NULL,
  PRODUCT_TECHNAME nvarchar(50)  NULL,
  PRODUCT_NAME1    nvarchar(200) NULL,
  PRODUCT_NAME2    nvarchar(200) NULL,
  COLOR_NAME       nvarchar(50)  NULL,
  ENGINE_CC        int           NULL,
  MODEL_YEAR       int           NULL,
  STD_SALEPRICE    decimal(18,2) NULL,
  STD_COST         decimal(18,2) NULL,
  PRODUCT_NUM      int           NULL,
  UNIT_NAME        nvarchar(20)  NULL,
  CREATE_DATE      datetime2(0)  NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_PRODUCT_PRODUCTDATA_BRAND')
CREATE INDEX IX_PRODUCT_PRODUCTDATA_BRAND ON dbo.PRODUCT_PRODUCTDATA (SERIE_NO, BRAND_NO, FML_NO);
GO

IF OBJECT_ID(N'dbo.report_temp_stock', N'U') IS NULL
CREATE TABLE dbo.report_temp_stock (
  BR_CODE          nvarchar(10)  NULL,
  BRAND_NO         nvarchar(5)   NULL,
  PRODUCT_TECHNAME nvarchar(50)  NULL,
  COLOR_NAME       nvarchar(50)  NULL,
  PTYPE_NO         nvarchar(5)   NULL,
  cnt1             int           NULL,
  REPORT_DATE      datetime2(0)  NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_report_temp_stock_PRODUCT')
CREATE INDEX IX_report_temp_stock_PRODUCT ON dbo.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME);
GO

-------------------------------------------------------------------------------
-- The website's login: reads ZARVODB, reads and writes the CONFIG content table.
-- Uncomment and set a password of the site's own to create it.
-------------------------------------------------------------------------------
-- USE master;
-- CREATE LOGIN zarvo_web WITH PASSWORD = N'<site password>', DEFAULT_DATABASE = CONFIG, CHECK_POLICY = ON;
-- GO
-- USE ZARVODB;
-- CREATE USER zarvo_web FOR LOGIN zarvo_web;
-- ALTER ROLE db_datareader ADD MEMBER zarvo_web;
-- GO
-- USE CONFIG;
-- CREATE USER zarvo_web FOR LOGIN zarvo_web;
-- GRANT SELECT ON dbo.NEWQZT_PN_STATUS TO zarvo_web;
-- GRANT SELECT ON dbo.NEWQZT_PN_TYPE TO zarvo_web;
-- GRANT SELECT, INSERT, UPDATE, DELETE ON dbo.NEWQZT_PROMOTION_NEWS TO zarvo_web;
-- GRANT SELECT, INSERT, DELETE ON dbo.REVOKED_SESSION TO zarvo_web;
-- GO
